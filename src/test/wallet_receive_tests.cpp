// What the wallet's transactions are worth: credit, change and available credit with their caches
// and range errors, the trust of unconfirmed transactions, the balance record (avoid-reuse,
// maturity), the amounts of one transaction, address balances and groupings, and the flow
// balance with its finality and conflict rules.

#include <wallet/receive.h>

#include <test/util/log_capture.h>
#include <test/util/wallet_owned.h>
#include <util/check.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using test::Dest;
using test::MakeTx;
using test::Out;
using test::Script;
using wallet::CWalletTx;
using wallet::ISMINE_ALL;
using wallet::ISMINE_SPENDABLE;
using wallet::ISMINE_USED;
using wallet::ISMINE_WATCH_ONLY;

// No test stores the transactions behind these two outpoints, so an input that spends one adds
// nothing to the wallet's debit.
const COutPoint FOREIGN{Txid::FromUint256(test::SmallHash(90)), 0};
// A different outpoint from the one above, so a test can pay the wallet twice without both
// payments spending the same coin.
const COutPoint FOREIGN2{Txid::FromUint256(test::SmallHash(91)), 0};

// Label and Forget take the wallet mutex themselves. Some tests call Forget while they already
// hold it, so the mutex has to allow the same thread to lock it again.
class WalletReceive : public test::OwnedWalletTest
{
protected:
    // Creates the address book entry if there is none. An entry with a label is what stops an
    // owned output from counting as change.
    void Label(uint8_t n, const std::string& label)
    {
        LOCK(w->m_wallet_mutex);
        w->m_address_book[Dest(n)].m_label = label;
    }
    // Drops the stored transactions but keeps the owned scripts and the labels, so one test can
    // run many cases on the same keys. The three containers are emptied together, so that no order
    // or spend record of an earlier case outlives its transaction. References returned by Store
    // must not be used after this.
    void Forget()
    {
        LOCK(w->m_wallet_mutex);
        w->m_tx_ordered.clear();
        w->m_tx_spends.clear();
        w->mapWallet.clear();
    }
};

// Checks the functions that take a bare output or script first, then those that take a whole
// transaction. A stored transaction is needed only for AllInputsMine, which has to find the
// outputs that the inputs spend.
TEST_F(WalletReceive, CreditChangeAndDebitFollowOwnershipAndLabels)
{
    Own(Script(1));
    Own(Script(2), ISMINE_WATCH_ONLY);
    Own(Script(3)); // owned, labelled: not change
    Own(CScript{} << OP_TRUE); // owned without destination: change
    Label(3, "savings");
    Label(4, "payee"); // foreign
    LOCK(w->m_wallet_mutex);
    // The two credit columns are separate because an output is credited only under a filter that
    // includes its kind of ownership.
    struct Case {
        const char* name;
        CScript script;
        bool change;
        CAmount credit_spendable;
        CAmount credit_watch;
    };
    // Change needs ownership of either kind and no label. A script without a destination cannot be
    // looked up in the address book, so owning it is enough to make it change.
    const std::vector<Case> cases{
        {"owned without entry", Script(1), true, 5, 0},
        {"watch-only without entry", Script(2), true, 0, 5},
        {"owned with a label", Script(3), false, 5, 0},
        {"foreign with a label", Script(4), false, 0, 0},
        {"foreign", Script(5), false, 0, 0},
        {"owned without destination", CScript{} << OP_TRUE, true, 5, 0},
    };
    for (const Case& c : cases) {
        const CTxOut out{5, c.script};
        EXPECT_EQ(wallet::ScriptIsChange(*w, c.script), c.change) << c.name;
        // An output counts as change in full or not at all: 5 or 0.
        EXPECT_EQ(wallet::OutputGetChange(*w, out), c.change ? 5 : 0) << c.name;
        EXPECT_EQ(wallet::OutputGetCredit(*w, out, ISMINE_SPENDABLE), c.credit_spendable) << c.name;
        EXPECT_EQ(wallet::OutputGetCredit(*w, out, ISMINE_WATCH_ONLY), c.credit_watch) << c.name;
        // The used bit names no ownership by itself, so it credits nothing, not even for owned
        // scripts.
        EXPECT_EQ(wallet::OutputGetCredit(*w, out, ISMINE_USED), 0) << c.name;
    }
    // A change entry (no label) does not stop an output being change.
    w->m_address_book[Dest(1)].m_paid_to = true;
    EXPECT_TRUE(wallet::ScriptIsChange(*w, Script(1)));

    // The credit is 10 + 20 + 40 = 70 over both kinds of ownership. The change is only 10 + 20 =
    // 30, because the label on the third script takes its 40 out.
    const CTransactionRef tx = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(2), 20}, {Script(3), 40}});
    EXPECT_EQ(wallet::TxGetCredit(*w, *tx, ISMINE_ALL), 70);
    EXPECT_EQ(wallet::TxGetChange(*w, *tx), 30);
    Store(tx, Confirmed(2));
    // Two of the inputs are the wallet's, but the foreign third one is enough to make
    // AllInputsMine false, even with the widest ownership filter.
    const CTransactionRef spend = MakeTx({Out(tx, 0), Out(tx, 1), FOREIGN2}, {{Script(5), 25}});
    EXPECT_TRUE(wallet::AllInputsMine(*w, *MakeTx({Out(tx, 0), Out(tx, 2)}, {}), ISMINE_SPENDABLE));
    EXPECT_FALSE(wallet::AllInputsMine(*w, *spend, ISMINE_ALL));
    // With no inputs there is none to fail the test, so the answer is true. A caller that needs at
    // least one owned input has to check for that separately.
    EXPECT_TRUE(wallet::AllInputsMine(*w, *MakeTx({}, {}), ISMINE_SPENDABLE));
}

// Each function names itself in its error, and the texts are compared exactly, so the message
// tells whether a single output or the sum over a transaction left the range.
TEST_F(WalletReceive, AmountsOutsideTheMoneyRangeRaiseTheirFunctionsErrorAndCacheNothing)
{
    Own(Script(1));
    LOCK(w->m_wallet_mutex);
    const CTxOut too_big{MAX_MONEY + 1, Script(1)};
    EXPECT_EQ(test::ThrownBy([&] { wallet::OutputGetCredit(*w, too_big, ISMINE_SPENDABLE); }),
              "OutputGetCredit: value out of range");
    EXPECT_EQ(test::ThrownBy([&] { wallet::OutputGetChange(*w, too_big); }), "OutputGetChange: value out of range");
    // Script 5 is not owned and would be credited 0, yet the call still throws: the range is
    // checked whether or not the output belongs to the wallet.
    const CTxOut negative{-1, Script(5)};
    EXPECT_EQ(test::ThrownBy([&] { wallet::OutputGetCredit(*w, negative, ISMINE_SPENDABLE); }),
              "OutputGetCredit: value out of range");

    // Each output is within the range alone, and only the sum MAX_MONEY + 1 is not. The error
    // therefore comes from the function that adds up, not from the one that reads an output.
    const CTransactionRef over = MakeTx({FOREIGN}, {{Script(1), MAX_MONEY}, {Script(1), 1}});
    EXPECT_EQ(test::ThrownBy([&] { wallet::TxGetCredit(*w, *over, ISMINE_SPENDABLE); }), "TxGetCredit: value out of range");
    EXPECT_EQ(test::ThrownBy([&] { wallet::TxGetChange(*w, *over); }), "TxGetChange: value out of range");
    const CWalletTx& wtx = Store(over, Confirmed(1));
    EXPECT_EQ(test::ThrownBy([&] { wallet::CachedTxGetCredit(*w, wtx, ISMINE_SPENDABLE); }), "TxGetCredit: value out of range");
    // The space before the colon is part of this message, and the comparison depends on it.
    EXPECT_EQ(test::ThrownBy([&] { wallet::CachedTxGetAvailableCredit(*w, wtx, ISMINE_SPENDABLE); }),
              "CachedTxGetAvailableCredit : value out of range");
    EXPECT_EQ(test::ThrownBy([&] { wallet::CachedTxGetChange(*w, wtx); }), "TxGetChange: value out of range");
    // The sum throws before anything is stored, so a failed call leaves no partial amount behind
    // for a later reader.
    EXPECT_TRUE(wtx.m_caches_empty);
    EXPECT_FALSE(wtx.m_change_cached);

    // The upper bound is inclusive: a sum of exactly MAX_MONEY is accepted.
    const CTransactionRef exactly = MakeTx({FOREIGN}, {{Script(1), MAX_MONEY - 1}, {Script(1), 1}}, 1);
    EXPECT_EQ(wallet::TxGetCredit(*w, *exactly, ISMINE_SPENDABLE), MAX_MONEY);
}

// Follows one transaction's cache through filling, a stale answer and clearing. A Has call
// straight after a read shows whether that read kept its result.
TEST_F(WalletReceive, CachesHoldPerFilterAndAvailableCreditSkipsMixedFilters)
{
    Own(Script(1));
    Own(Script(2), ISMINE_WATCH_ONLY);
    LOCK(w->m_wallet_mutex);
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(2), 20}});
    const CWalletTx& wtx = Store(funding, Confirmed(3));
    struct Case {
        wallet::isminefilter filter;
        CAmount amount;
        bool cached;
    };
    // Available credit is kept when the filter holds exactly one of the two ownership bits, with
    // or without the used bit. Filters with both bits or neither are computed on each call:
    // ISMINE_ALL gives 10 + 20 = 30 and leaves no entry.
    for (const Case& c : {Case{0, 0, false}, Case{ISMINE_WATCH_ONLY, 20, true}, Case{ISMINE_SPENDABLE, 10, true},
                          Case{ISMINE_ALL, 30, false}, Case{ISMINE_USED, 0, false},
                          Case{ISMINE_SPENDABLE | ISMINE_USED, 10, true}, Case{wallet::ISMINE_ALL_USED, 30, false}}) {
        EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, wtx, c.filter), c.amount) << c.filter;
        EXPECT_EQ(wtx.m_amount_caches.Has(CWalletTx::AVAILABLE_CREDIT, c.filter), c.cached) << c.filter;
    }
    // Credit and debit are keyed by the ownership bits alone.
    EXPECT_EQ(wallet::CachedTxGetCredit(*w, wtx, ISMINE_SPENDABLE | ISMINE_USED), 10);
    // The used bit is dropped before the key is formed, so the read with ISMINE_SPENDABLE |
    // ISMINE_USED is found under ISMINE_SPENDABLE. ISMINE_USED alone leaves no ownership bit,
    // which gives 0 and no entry under key 0.
    EXPECT_TRUE(wtx.m_amount_caches.Has(CWalletTx::CREDIT, ISMINE_SPENDABLE));
    EXPECT_FALSE(wtx.m_amount_caches.Has(CWalletTx::CREDIT, ISMINE_SPENDABLE | ISMINE_USED));
    EXPECT_EQ(wallet::CachedTxGetCredit(*w, wtx, ISMINE_USED), 0);
    EXPECT_FALSE(wtx.m_amount_caches.Has(CWalletTx::CREDIT, 0));

    // A filled entry is answered without looking again until the caches are cleared.
    Store(MakeTx({Out(funding, 0)}, {{Script(5), 9}}), Confirmed(1));
    // The output worth 10 has just been spent, but storing the spender does not clear the cache of
    // the transaction it spends from. The old 10 stays until MarkDirty.
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, wtx, ISMINE_SPENDABLE), 10);
    // The mixed filter is computed afresh and sees the spend, so only the watch-only 20 is left.
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, wtx, ISMINE_ALL), 20); // never cached
    wtx.MarkDirty();
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, wtx, ISMINE_SPENDABLE), 0);

    // Makes a failed internal check throw for as long as this object lives, so that EXPECT_THROW
    // can observe it. The value 8 lies just above the valid filters 0 to 7.
    AssertionsThrowForTesting throws;
    EXPECT_THROW(wallet::CachedTxGetAvailableCredit(*w, wtx, 8), NonFatalCheckError);
    EXPECT_THROW(wallet::CachedTxGetDebit(*w, wtx, 8), NonFatalCheckError);
}

// Works on the cache alone, without a wallet. It has eight slots shared by all kinds and filters,
// which is fewer than the possible keys, so Set can refuse and callers must be able to do without
// an entry.
TEST(FilterAmountCache, KeysFillTheSlotsInOrderAndRefuseWhatDoesNotFit)
{
    using wallet::FilterAmountCache;
    FilterAmountCache cache;
    // Filter 0 of kind 0 is a key like any other, not a free slot; each key keeps its own amount,
    // down to 0 and up to the money range.
    EXPECT_TRUE(cache.Set(0, 0, 7));
    // An amount of 0 is a real entry and must stay distinguishable from a missing one.
    EXPECT_TRUE(cache.Set(0, 1, 0));
    EXPECT_TRUE(cache.Set(1, 0, MAX_MONEY));
    EXPECT_TRUE(cache.Set(3, 7, 5));
    EXPECT_TRUE(cache.Set(0, 0, 8)); // its own slot again
    // Amounts a cache cannot hold are left to be computed.
    EXPECT_FALSE(cache.Set(2, 2, -1));
    // This is well above MAX_MONEY, so refusing it costs no valid amount.
    EXPECT_FALSE(cache.Set(2, 2, CAmount{1} << 56));
    EXPECT_FALSE(cache.Has(2, 2));
    // What must be held after the calls above: key (0, 0) shows 8, the later of its two amounts,
    // and the refused key (2, 2) is missing.
    const std::pair<std::pair<unsigned int, unsigned int>, CAmount> held[]{
        {{0, 0}, 8}, {{0, 1}, 0}, {{1, 0}, MAX_MONEY}, {{3, 7}, 5}};
    for (const auto& [key, amount] : held) EXPECT_EQ(cache.Find(key.first, key.second), amount) << key.first << key.second;
    // Goes through every possible key, so that an entry answering for a neighbouring kind or
    // filter would be noticed.
    for (unsigned int kind = 0; kind < CWalletTx::AMOUNTKIND_MAX; ++kind) {
        for (unsigned int f = 0; f < wallet::ISMINE_FILTER_COUNT; ++f) {
            const bool stored = std::ranges::any_of(held, [&](const auto& h) { return h.first == std::pair{kind, f}; });
            EXPECT_EQ(cache.Has(kind, f), stored) << kind << " " << f;
        }
    }
    // Four more keys fill the slots; a ninth is refused, a stored one still overwrites.
    for (unsigned int f = 0; f < 4; ++f) EXPECT_TRUE(cache.Set(2, f, 100 + f)) << f;
    // The four keys from before and the four just added use all eight slots. A full cache refuses
    // a new key instead of pushing out an old one.
    EXPECT_FALSE(cache.Set(2, 4, 1));
    EXPECT_FALSE(cache.Has(2, 4));
    EXPECT_TRUE(cache.Set(3, 7, 6));
    EXPECT_EQ(cache.Find(3, 7), 6);
    // The refused key and the overwrite have left the other entries alone: filter 3 still has 100
    // + 3 = 103.
    EXPECT_EQ(cache.Find(2, 3), 103);
    cache.Reset();
    for (unsigned int kind = 0; kind < CWalletTx::AMOUNTKIND_MAX; ++kind) {
        for (unsigned int f = 0; f < wallet::ISMINE_FILTER_COUNT; ++f) EXPECT_FALSE(cache.Has(kind, f));
    }
    // The key that was refused while the cache was full fits after Reset, so the slots really were
    // freed.
    EXPECT_TRUE(cache.Set(2, 4, 1));
    EXPECT_EQ(cache.Find(2, 4), 1);
}

// Compares the four cached readers with a plain recomputation for all eight filters. An amount
// must not depend on which filters were asked before or on which of them found a slot.
TEST_F(WalletReceive, EveryFilterGetsTheUncachedAmountWhateverTheSlotsHold)
{
    Own(Script(1));
    Own(Script(2), ISMINE_WATCH_ONLY);
    LOCK(w->m_wallet_mutex);
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(2), 20}, {Script(5), 40}});
    const CWalletTx& paid = Store(funding, Confirmed(3));
    // Spends both owned outputs of the funding, so its debit is 10 + 20 and its own outputs 4 and
    // 8 stay unspent until late in the test.
    const CWalletTx& spend = Store(MakeTx({Out(funding, 0), Out(funding, 1)}, {{Script(1), 4}, {Script(2), 8}}), Confirmed(2));
    // At depth 5 this coinbase is still immature, so its 50 shows up as immature credit and as
    // neither credit nor available credit.
    const CWalletTx& coinbase = Store(test::MakeCoinbase(Script(2), 50, 1), Confirmed(5));
    const CWalletTx* const txs[]{&paid, &spend, &coinbase};

    // Each reader's answer for every filter, computed without any cache.
    using Reader = CAmount (*)(const wallet::CWallet&, const CWalletTx&, const wallet::isminefilter&);
    // The reference answer, built only from functions that do not touch the caches. Debit and
    // credit mask the filter down to the ownership bits, while immature and available credit get
    // it unmasked; a change to how a reader treats its filter has to be mirrored here.
    const auto uncached = [&](CWalletTx::AmountKind kind, const CWalletTx& wtx, unsigned int filter) -> CAmount {
        // The calling test already holds this mutex, so this lock relies on being allowed twice in
        // one thread.
        LOCK(w->m_wallet_mutex);
        const bool immature = w->IsImmatureCoinbaseTx(wtx);
        const wallet::isminefilter own = filter & ISMINE_ALL;
        switch (kind) {
        case CWalletTx::DEBIT: return wtx.IsCoinBase() || !own ? 0 : w->GetDebit(*wtx.tx, own);
        case CWalletTx::CREDIT: return immature || !own ? 0 : wallet::TxGetCredit(*w, *wtx.tx, own);
        case CWalletTx::IMMATURE_CREDIT: return immature ? wallet::TxGetCredit(*w, *wtx.tx, filter) : 0;
        case CWalletTx::AVAILABLE_CREDIT: {
            if (immature) return 0;
            CAmount credit{0};
            for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
                // Asks the wallet about spends every time, so this sum is never stale.
                if (!w->IsOutputSpent(wtx, i)) credit += wallet::OutputGetCredit(*w, wtx.tx->vout[i], filter);
            }
            return credit;
        }
        case CWalletTx::AMOUNTKIND_MAX: break;
        }
        // No reader's correct answer is negative, so a kind that the switch does not handle would
        // fail the comparison.
        return -1;
    };
    const std::pair<CWalletTx::AmountKind, Reader> readers[]{
        {CWalletTx::DEBIT, &wallet::CachedTxGetDebit},
        {CWalletTx::CREDIT, &wallet::CachedTxGetCredit},
        {CWalletTx::IMMATURE_CREDIT, &wallet::CachedTxGetImmatureCredit},
        {CWalletTx::AVAILABLE_CREDIT, &wallet::CachedTxGetAvailableCredit},
    };
    // Ascending, descending and interleaved orders leave different filters in the slots; every
    // filter must still be answered right, the first time and from whatever was kept.
    const std::vector<std::vector<unsigned int>> orders{
        {0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {3, 5, 0, 6, 1, 7, 2, 4}};
    for (const auto& order : orders) {
        // Starts each order with empty slots, so that the order itself decides which filters are
        // kept. For `spend`, three debits, three credits and four available credits compete for
        // eight slots.
        for (const CWalletTx* wtx : txs) wtx->MarkDirty();
        // The first round computes and fills, the second reads what was kept and computes the
        // rest. Both must agree with the reference.
        for (int round = 0; round < 2; ++round) {
            for (const auto& [kind, read] : readers) {
                for (const CWalletTx* wtx : txs) {
                    for (const unsigned int filter : order) {
                        EXPECT_EQ(read(*w, *wtx, filter), uncached(kind, *wtx, filter))
                            << "kind " << kind << " filter " << filter << " round " << round << " tx "
                            << (wtx == &paid ? "paid" : wtx == &spend ? "spend" : "coinbase");
                    }
                }
            }
        }
    }
    // The amounts differ across filters, so a slot answering for another filter would show.
    EXPECT_EQ(wallet::CachedTxGetDebit(*w, spend, ISMINE_WATCH_ONLY), 20);
    // The spendable input was worth 10 and the watch-only one 20, so both together give 30.
    EXPECT_EQ(wallet::CachedTxGetDebit(*w, spend, ISMINE_SPENDABLE), 10);
    EXPECT_EQ(wallet::CachedTxGetDebit(*w, spend, ISMINE_ALL), 30);
    EXPECT_EQ(wallet::CachedTxGetImmatureCredit(*w, coinbase, ISMINE_WATCH_ONLY), 50);
    EXPECT_EQ(wallet::CachedTxGetImmatureCredit(*w, coinbase, ISMINE_SPENDABLE), 0);

    // Clearing forgets every slot of every kind.
    for (const CWalletTx* wtx : txs) {
        // Without this check the test of MarkDirty below could pass on a cache that had never been
        // filled.
        ASSERT_FALSE(wtx->m_caches_empty);
        wtx->MarkDirty();
        EXPECT_TRUE(wtx->m_caches_empty);
        for (unsigned int kind = 0; kind < CWalletTx::AMOUNTKIND_MAX; ++kind) {
            for (unsigned int f = 0; f < wallet::ISMINE_FILTER_COUNT; ++f) EXPECT_FALSE(wtx->m_amount_caches.Has(kind, f));
        }
    }
    // A stale amount is kept only where a slot holds it. Debit and credit for three filters and
    // two available credits fill the eight slots; after a spend of `spend`'s first output its
    // cached available credit still answers 4, while the filter that found no slot is computed.
    for (const wallet::isminefilter f : {ISMINE_WATCH_ONLY, ISMINE_SPENDABLE, ISMINE_ALL}) {
        // The results are ignored here; the calls are made to take six slots, three for debit and
        // three for credit.
        wallet::CachedTxGetDebit(*w, spend, f);
        wallet::CachedTxGetCredit(*w, spend, f);
    }
    // This read and the next take the seventh and eighth slots. The third filter below finds none,
    // but its amount is still right.
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, spend, ISMINE_SPENDABLE), 4);
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, spend, ISMINE_WATCH_ONLY), 8);
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, spend, ISMINE_SPENDABLE | ISMINE_USED), 4);
    EXPECT_FALSE(spend.m_amount_caches.Has(CWalletTx::AVAILABLE_CREDIT, ISMINE_SPENDABLE | ISMINE_USED));
    // Spends the output worth 4. From here on a cached 4 and a computed 0 tell the two paths
    // apart.
    Store(MakeTx({Out(spend.tx, 0)}, {{Script(5), 3}}), Confirmed(1));
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, spend, ISMINE_SPENDABLE), 4);
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, spend, ISMINE_SPENDABLE | ISMINE_USED), 0);
    spend.MarkDirty();
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, spend, ISMINE_SPENDABLE), 0);
}

// Debit is what the inputs were worth to the wallet, so it depends on the stored funding and not
// on the outputs of the spender.
TEST_F(WalletReceive, DebitIsCachedOnlyForTransactionsThatSpend)
{
    Own(Script(1));
    LOCK(w->m_wallet_mutex);
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}});
    Store(funding, Confirmed(3));
    const CWalletTx& spend = Store(MakeTx({Out(funding, 0)}, {{Script(5), 9}}), Confirmed(1));
    // The value of the spent output, 10, not the 9 that was sent on.
    EXPECT_EQ(wallet::CachedTxGetDebit(*w, spend, ISMINE_SPENDABLE), 10);
    EXPECT_TRUE(wallet::CachedTxIsFromMe(*w, spend, ISMINE_ALL));
    // The spent coin was spendable, so under a watch-only filter the transaction has no debit and
    // does not count as coming from the wallet.
    EXPECT_FALSE(wallet::CachedTxIsFromMe(*w, spend, ISMINE_WATCH_ONLY));
    EXPECT_EQ(wallet::CachedTxGetDebit(*w, spend, ISMINE_USED), 0);

    // Depth 150 is past maturity, so the zero debit comes from being a coinbase and not from being
    // immature.
    const CWalletTx& coinbase = Store(test::MakeCoinbase(Script(1), 50, 1), Confirmed(150));
    EXPECT_EQ(wallet::CachedTxGetDebit(*w, coinbase, ISMINE_ALL), 0);
    EXPECT_FALSE(wallet::CachedTxIsFromMe(*w, coinbase, ISMINE_ALL));
    // The answer for a coinbase is given without storing it, so neither call above has filled a
    // slot.
    EXPECT_TRUE(coinbase.m_caches_empty);
}

// An unconfirmed transaction is trusted when each of its inputs spends a spendable wallet output
// and the parents are trusted as well. The five transactions vary one of these conditions at a
// time.
TEST_F(WalletReceive, TrustOfUnconfirmedTransactions)
{
    Own(Script(1));
    Own(Script(2), ISMINE_WATCH_ONLY);
    LOCK(w->m_wallet_mutex);
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(2), 20}});
    Store(funding, Confirmed(3));
    const CTransactionRef own = MakeTx({Out(funding, 0)}, {{Script(1), 9}});
    const CTransactionRef child = MakeTx({Out(own, 0)}, {{Script(1), 8}});
    // Pays a spendable script but spends the watch-only 20, so it is the input that decides
    // against trust.
    const CTransactionRef watched = MakeTx({Out(funding, 1)}, {{Script(1), 19}});
    // Its own input is a spendable output. Only the parent is untrusted.
    const CTransactionRef grandchild_of_watched = MakeTx({Out(watched, 0)}, {{Script(1), 18}});
    const CTransactionRef foreign = MakeTx({FOREIGN2}, {{Script(1), 30}});
    const CWalletTx& own_wtx = Store(own, wallet::TxStateInMempool{});
    const CWalletTx& child_wtx = Store(child, wallet::TxStateInMempool{});
    const CWalletTx& watched_wtx = Store(watched, wallet::TxStateInMempool{});
    const CWalletTx& below_watched = Store(grandchild_of_watched, wallet::TxStateInMempool{});
    const CWalletTx& foreign_wtx = Store(foreign, wallet::TxStateInMempool{});

    EXPECT_TRUE(wallet::CachedTxIsTrusted(*w, own_wtx));
    std::set<uint256> parents;
    // The set is filled for the caller, so that a parent already proven can be recognised when it
    // turns up again.
    EXPECT_TRUE(wallet::CachedTxIsTrusted(*w, child_wtx, parents));
    // Every parent proven on the way joins the set, the confirmed one too.
    EXPECT_EQ(parents, (std::set<uint256>{own->GetHash().ToUint256(), funding->GetHash().ToUint256()}));
    EXPECT_FALSE(wallet::CachedTxIsTrusted(*w, watched_wtx));
    // Distrust passes down: owning the input is not enough if the transaction that created it is
    // not trusted.
    EXPECT_FALSE(wallet::CachedTxIsTrusted(*w, below_watched));
    EXPECT_FALSE(wallet::CachedTxIsTrusted(*w, foreign_wtx));

    const wallet::Balance with = wallet::TallyBalance(*w);
    // Only the trusted child's output is left; the funding's outputs are spent.
    EXPECT_EQ(with.m_mine_trusted, 8);
    // The pending amounts are the 18 below `watched` and the foreign 30. The 19 of `watched`
    // itself is already spent by its child.
    EXPECT_EQ(with.m_mine_untrusted_pending, 18 + 30);

    // With this setting off, no unconfirmed transaction is trusted, not even one that spends only
    // the wallet's coins. The 8 moves from trusted to pending and is not lost.
    w->m_spend_zero_conf_change = false;
    EXPECT_FALSE(wallet::CachedTxIsTrusted(*w, own_wtx));
    const wallet::Balance without = wallet::TallyBalance(*w);
    EXPECT_EQ(without.m_mine_trusted, 0);
    EXPECT_EQ(without.m_mine_untrusted_pending, 8 + 18 + 30);
    w->m_spend_zero_conf_change = true;

    // Out of the pool, a foreign transaction counts nowhere.
    w->mapWallet.at(foreign->GetHash().ToUint256()).m_state = wallet::TxStateInactive{};
    // The 30 is gone, and the 8 is trusted again now that the setting is back on, which leaves 18.
    EXPECT_EQ(wallet::TallyBalance(*w).m_mine_untrusted_pending, 18);
    // It spends the same outpoint as the confirmed funding and is marked as conflicting with a
    // block, which rules out trust whatever its inputs are.
    const CWalletTx& conflicted = Store(MakeTx({FOREIGN}, {}, 9), wallet::TxStateBlockConflicted{test::SmallHash(7), 199});
    EXPECT_FALSE(wallet::CachedTxIsTrusted(*w, conflicted));
}

// The minimum depth is inclusive: at 6 the transaction of depth 6 still counts with its 10, and
// the one of depth 1 drops out.
TEST_F(WalletReceive, MinimumDepthAndLockedOutputs)
{
    Own(Script(1));
    LOCK(w->m_wallet_mutex);
    const CTransactionRef deep = MakeTx({FOREIGN}, {{Script(1), 10}});
    const CTransactionRef shallow = MakeTx({FOREIGN2}, {{Script(1), 20}});
    Store(deep, Confirmed(6));
    Store(shallow, Confirmed(1));
    ASSERT_TRUE(w->LockOutput(Out(deep, 0)));
    EXPECT_EQ(wallet::TallyBalance(*w, 0).m_mine_trusted, 30); // locked outputs still count
    EXPECT_EQ(wallet::TallyBalance(*w, 6).m_mine_trusted, 10);
    // A confirmed transaction that is too shallow is left out altogether; it does not turn into a
    // pending amount.
    EXPECT_EQ(wallet::TallyBalance(*w, 6).m_mine_untrusted_pending, 0);
}

// Destinations 1 and 3 are marked as used, so one spendable and one watch-only amount can drop
// out, as well as the pending payment to destination 1.
TEST_F(WalletReceive, AvoidReusePassesDifferByTheOutputsAtUsedDestinations)
{
    Own(Script(1));
    Own(Script(2));
    Own(Script(3), ISMINE_WATCH_ONLY);
    LOCK(w->m_wallet_mutex);
    Store(MakeTx({FOREIGN}, {{Script(1), 10}, {Script(2), 20}, {Script(3), 40}}), Confirmed(3));
    Store(MakeTx({FOREIGN2}, {{Script(1), 5}}), wallet::TxStateInMempool{});
    w->LoadUsedMark(Dest(1));
    w->LoadUsedMark(Dest(3));

    struct Case {
        bool flag;
        bool avoid_reuse;
        CAmount trusted, pending, watch;
    };
    // The wallet flag is only ever set in this loop, never cleared, so the cases without it must
    // come first. With the flag and the argument both on, the used 10, 5 and 40 disappear and 20
    // is left; with either one off, everything counts.
    for (const Case& c : {Case{false, true, 30, 5, 40}, Case{false, false, 30, 5, 40}, Case{true, true, 20, 0, 0},
                          Case{true, false, 30, 5, 40}}) {
        if (c.flag) w->m_wallet_flags |= wallet::WALLET_FLAG_AVOID_REUSE;
        // Turning the flag on changes the amounts without any new transaction, so amounts cached
        // in an earlier case could otherwise answer for this one.
        w->InvalidateTxCaches();
        const wallet::Balance b = wallet::TallyBalance(*w, 0, c.avoid_reuse);
        EXPECT_EQ(b.m_mine_trusted, c.trusted) << c.flag << c.avoid_reuse;
        EXPECT_EQ(b.m_mine_untrusted_pending, c.pending) << c.flag << c.avoid_reuse;
        EXPECT_EQ(b.m_watchonly_trusted, c.watch) << c.flag << c.avoid_reuse;
    }
}

// Depths 100 and 101 are the two sides of the limit. The full amount moves from immature to
// trusted in one step and is never in both.
TEST_F(WalletReceive, ACoinbaseIsImmatureUntilDepth101)
{
    Own(Script(1));
    Own(Script(2), ISMINE_WATCH_ONLY);
    LOCK(w->m_wallet_mutex);
    struct Case {
        int depth;
        CAmount immature, trusted;
    };
    for (const Case& c : {Case{1, 50, 0}, Case{100, 50, 0}, Case{101, 0, 50}}) {
        // Removes the coinbases of the previous depth, which would otherwise be added to the
        // balance.
        Forget();
        const CWalletTx& mine = Store(test::MakeCoinbase(Script(1), 50, 1), Confirmed(c.depth));
        Store(test::MakeCoinbase(Script(2), 7, 2), Confirmed(c.depth));
        const wallet::Balance b = wallet::TallyBalance(*w);
        EXPECT_EQ(b.m_mine_immature, c.immature) << c.depth;
        EXPECT_EQ(b.m_mine_trusted, c.trusted) << c.depth;
        // Watch-only coinbases mature by the same rule but are reported in their own field.
        EXPECT_EQ(b.m_watchonly_immature, c.immature ? 7 : 0) << c.depth;
        // While immature, the coinbase has no ordinary credit either. Only the immature reader
        // shows the 50.
        EXPECT_EQ(wallet::CachedTxGetCredit(*w, mine, ISMINE_SPENDABLE), c.trusted) << c.depth;
        EXPECT_EQ(wallet::CachedTxGetImmatureCredit(*w, mine, ISMINE_SPENDABLE), c.immature) << c.depth;
        EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*w, mine, ISMINE_SPENDABLE), c.trusted) << c.depth;
    }
    // Not yet in a block: nothing is immature.
    Forget();
    const CWalletTx& pending = Store(test::MakeCoinbase(Script(1), 50, 3), wallet::TxStateInactive{});
    EXPECT_EQ(wallet::CachedTxGetImmatureCredit(*w, pending, ISMINE_SPENDABLE), 0);
}

// One spend pays a foreign script, an unlabelled owned one and a labelled owned one, so every
// output is treated differently. The fee is 100 - (50 + 30 + 10) = 10.
TEST_F(WalletReceive, GetAmountsSplitsSentAndReceived)
{
    Own(Script(1));
    Own(Script(2)); // change: owned, no label
    Own(Script(3)); // owned and labelled
    Label(3, "savings");
    LOCK(w->m_wallet_mutex);
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 100}});
    Store(funding, Confirmed(3));
    const CWalletTx& spend = Store(MakeTx({Out(funding, 0)}, {{Script(5), 50}, {Script(2), 30}, {Script(3), 10}}),
                                   Confirmed(1));
    using Entries = std::vector<std::pair<CTxDestination, CAmount>>;
    // Keeps only destination and amount for the comparison; the output index is checked separately
    // below.
    const auto flat = [](const std::vector<wallet::COutputEntry>& entries) {
        Entries out;
        for (const auto& e : entries) out.emplace_back(e.destination, e.amount);
        return out;
    };
    std::vector<wallet::COutputEntry> received, sent;
    // Starts at a value that none of the checks expect, so a call that failed to set the fee would
    // be noticed.
    CAmount fee{-1};
    // Change is left out of both lists. The labelled output appears in both, because the wallet
    // sent it and received it.
    spend.GetAmounts(*w, received, sent, fee, ISMINE_SPENDABLE, /*include_change=*/false);
    EXPECT_EQ(fee, 10);
    EXPECT_EQ(flat(sent), (Entries{{Dest(5), 50}, {Dest(3), 10}}));
    EXPECT_EQ(flat(received), (Entries{{Dest(3), 10}}));
    ASSERT_EQ(sent.size(), 2u);
    // The index is the position in the transaction, not in the list. Change was skipped in
    // between, so the second entry has index 2.
    EXPECT_EQ(sent[1].vout, 2);
    // The same vectors are passed again and hold only the new entries afterwards, so GetAmounts
    // replaces their contents.
    spend.GetAmounts(*w, received, sent, fee, ISMINE_SPENDABLE, /*include_change=*/true);
    EXPECT_EQ(flat(sent), (Entries{{Dest(5), 50}, {Dest(2), 30}, {Dest(3), 10}}));
    EXPECT_EQ(flat(received), (Entries{{Dest(2), 30}, {Dest(3), 10}}));

    // Not from the wallet: only matching outputs, all received, no fee.
    const CWalletTx& incoming = Store(MakeTx({FOREIGN2}, {{Script(5), 1}, {Script(1), 2}}), Confirmed(1));
    incoming.GetAmounts(*w, received, sent, fee, ISMINE_SPENDABLE, false);
    // The fee is set back to 0 here, although the variable still held 10 from the calls before.
    EXPECT_EQ(fee, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(flat(received), (Entries{{Dest(1), 2}}));

    // Spending wallet coins beside foreign ones: the fee is the wallet's debit less all outputs.
    const CTransactionRef funding2 = MakeTx({FOREIGN}, {{Script(1), 100}}, 7);
    Store(funding2, Confirmed(3));
    const CWalletTx& joint = Store(MakeTx({Out(funding2, 0), FOREIGN2}, {{Script(5), 150}}), Confirmed(1));
    joint.GetAmounts(*w, received, sent, fee, ISMINE_SPENDABLE, false);
    // 100 - 150 = -50. The foreign input paid the rest, so callers must be ready for a negative
    // fee.
    EXPECT_EQ(fee, -50);
}

// Both outputs lack a destination, but only the one that is not a data carrier is worth a log
// line. Neither is dropped from the sent list.
TEST_F(WalletReceive, GetAmountsLogsUnknownScriptsButNotDataCarriers)
{
    const CScript unknown = CScript{} << OP_TRUE;
    Own(Script(1));
    LOCK(w->m_wallet_mutex);
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 100}});
    Store(funding, Confirmed(3));
    const CWalletTx& spend = Store(MakeTx({Out(funding, 0)}, {{CScript{} << OP_RETURN << OP_1, 0}, {unknown, 90}}), Confirmed(1));
    test::LogCapture log;
    std::vector<wallet::COutputEntry> received, sent;
    CAmount fee;
    spend.GetAmounts(*w, received, sent, fee, ISMINE_SPENDABLE, true);
    ASSERT_EQ(sent.size(), 2u);
    // The amount is still reported, with an empty destination in place of an address.
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(sent[1].destination));
    const std::string line = "[w] CWalletTx::GetAmounts: Unknown transaction type found, txid " + spend.GetHash().ToString();
    const std::string text = log.Text();
    const size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos);
    // Searching on from just after the first match proves that there is no second one.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos); // once: the OP_RETURN output is silent
}

TEST_F(WalletReceive, AddressBalancesCountUnspentValuesOfTrustedTransactions)
{
    Own(Script(1));
    Own(Script(2), ISMINE_WATCH_ONLY);
    Own(Script(3));
    LOCK(w->m_wallet_mutex);
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(2), 20}, {Script(5), 40}});
    Store(funding, Confirmed(3));
    Store(MakeTx({Out(funding, 0)}, {{Script(3), 9}}), wallet::TxStateInMempool{}); // own, trusted at depth 0
    Store(MakeTx({FOREIGN2}, {{Script(3), 100}}), wallet::TxStateInMempool{});     // foreign, untrusted
    // Destination 1 keeps an entry of 0 after its coin is spent. Destination 3 has the 9 from the
    // wallet's own unconfirmed payment but not the untrusted 100, and the foreign script 5 has no
    // entry at all.
    const std::map<CTxDestination, CAmount> expected{{Dest(1), 0}, {Dest(2), 20}, {Dest(3), 9}};
    EXPECT_EQ(wallet::GetAddressBalances(*w), expected);
}

// Addresses belong together when their coins are inputs of the same transaction, and unlabelled
// change joins the inputs it came from.
TEST_F(WalletReceive, GroupingsJoinAddressesSpentTogetherAndTheirChange)
{
    for (uint8_t n : {1, 2, 3, 4, 6, 7}) Own(Script(n));
    Label(7, "labelled");
    LOCK(w->m_wallet_mutex);
    // Script 2 is paid twice on purpose. One output is spent with script 1 and the other with
    // script 3, so the two spends are linked only through that shared address.
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(2), 20}, {Script(2), 30}, {Script(3), 40}});
    Store(funding, Confirmed(3));
    // A with B, then B with C (and C's change to E), in different transactions.
    Store(MakeTx({Out(funding, 0), Out(funding, 1)}, {{Script(5), 25}}), Confirmed(2));
    // Script 6 is owned and unlabelled, so it joins the group as change. Script 7 is owned too,
    // but its label keeps it out.
    Store(MakeTx({Out(funding, 2), Out(funding, 3)}, {{Script(5), 50}, {Script(6), 15}, {Script(7), 4}}), Confirmed(2));
    Store(MakeTx({FOREIGN2}, {{Script(4), 1}}), Confirmed(2));
    // An address that was only paid forms a group of its own, as does the labelled one. The
    // foreign script 5 is in no group.
    const std::set<std::set<CTxDestination>> expected{
        {Dest(1), Dest(2), Dest(3), Dest(6)}, {Dest(4)}, {Dest(7)}};
    EXPECT_EQ(wallet::GetAddressGroupings(*w), expected);
}

// Every case runs twice, with parents stored first and with spenders stored first, and both must
// give the same groups and balances.
TEST_F(WalletReceive, GroupingsAndBalancesFollowChangeChainsInAnyStoringOrder)
{
    for (uint8_t n : {1, 2, 3, 4, 6, 7}) Own(Script(n));
    Own(Script(8), ISMINE_WATCH_ONLY);
    Label(7, "labelled");
    // Stands in the place of a transaction index, so it must not be a valid one.
    constexpr int FOREIGN_INPUT{-1};
    struct Tx {
        std::vector<std::pair<int, uint32_t>> inputs; // (earlier transaction of the case, output)
        std::vector<std::pair<uint8_t, CAmount>> outputs;
    };
    struct Case {
        const char* name;
        std::vector<Tx> txs;
        std::set<std::set<CTxDestination>> groups;
        std::map<CTxDestination, CAmount> balances;
    };
    // The scripts are given by number: 5 is foreign, 8 is watch-only, 7 is labelled. In the first
    // case script 1 gets 10, which is spent as 1 to script 5 and 9 to script 6, and that 9 is
    // spent as 8 to script 2. So 1, 6 and 2 form one group, and only 2 has a balance.
    const std::vector<Case> cases{
        {"a change chain joins every link",
         {{{{FOREIGN_INPUT, 0}}, {{1, 10}}}, {{{0, 0}}, {{5, 1}, {6, 9}}}, {{{1, 1}}, {{2, 8}}}},
         {{Dest(1), Dest(2), Dest(6)}},
         {{Dest(1), 0}, {Dest(2), 8}, {Dest(6), 0}}},
        {"two change chains merge where their change is spent together",
         {{{{FOREIGN_INPUT, 0}}, {{1, 10}, {2, 20}}},
          {{{0, 0}}, {{5, 5}, {3, 4}}},
          {{{0, 1}}, {{5, 5}, {4, 14}}},
          {{{1, 1}, {2, 1}}, {{5, 18}}}},
         {{Dest(1), Dest(2), Dest(3), Dest(4)}},
         {{Dest(1), 0}, {Dest(2), 0}, {Dest(3), 0}, {Dest(4), 0}}},
        {"a labelled output is no change, but joins what it is spent with",
         {{{{FOREIGN_INPUT, 0}}, {{1, 10}}},
          {{{0, 0}}, {{7, 9}}},
          {{{FOREIGN_INPUT, 0}}, {{2, 5}}},
          {{{1, 0}, {2, 0}}, {{5, 14}, {3, 0}}}},
         {{Dest(1)}, {Dest(2), Dest(3), Dest(7)}},
         {{Dest(1), 0}, {Dest(2), 0}, {Dest(3), 0}, {Dest(7), 0}}},
        {"an address paid again and again is one entry",
         {{{{FOREIGN_INPUT, 0}}, {{1, 10}}}, {{{0, 0}}, {{1, 9}, {5, 1}}}, {{{FOREIGN_INPUT, 0}}, {{1, 7}, {1, 2}}}},
         {{Dest(1)}},
         {{Dest(1), 18}}},
        {"watch-only outputs join, foreign ones and missing outputs do not",
         {{{{FOREIGN_INPUT, 0}}, {{8, 10}, {5, 3}}}, {{{0, 0}, {0, 1}, {0, 7}}, {{3, 9}, {5, 1}}}},
         {{Dest(3), Dest(8)}},
         {{Dest(3), 9}, {Dest(8), 0}}},
    };
    for (const Case& c : cases) {
        std::vector<CTransactionRef> txs;
        for (const Tx& tx : c.txs) {
            std::vector<COutPoint> inputs;
            for (const auto& [from, n] : tx.inputs) {
                // An input can only name a transaction built before it, since `at` throws for an
                // index that is not there yet.
                inputs.push_back(from == FOREIGN_INPUT ? FOREIGN : Out(txs.at(from), n));
            }
            std::vector<std::pair<CScript, CAmount>> outputs;
            for (const auto& [script, value] : tx.outputs) outputs.emplace_back(Script(script), value);
            // The position serves as lock time, so two transactions of a case with the same inputs
            // and outputs would still get different ids.
            txs.push_back(MakeTx(inputs, outputs, static_cast<uint32_t>(txs.size())));
        }
        // Spenders stored ahead of what they spend are linked when it comes.
        for (const bool reversed : {false, true}) {
            Forget();
            if (reversed) {
                for (auto it = txs.rbegin(); it != txs.rend(); ++it) Store(*it, Confirmed(2));
            } else {
                for (const CTransactionRef& tx : txs) Store(tx, Confirmed(2));
            }
            LOCK(w->m_wallet_mutex);
            EXPECT_EQ(wallet::GetAddressGroupings(*w), c.groups) << c.name << (reversed ? ", reversed" : "");
            EXPECT_EQ(wallet::GetAddressBalances(*w), c.balances) << c.name << (reversed ? ", reversed" : "");
        }
    }
}

// Adds what the finality check needs on top of the wallet: a block with a known median time, which
// time locks are compared with.
class WalletFlowBalance : public WalletReceive
{
protected:
    static constexpr int64_t MTP{1'600'000'000};
    void SetUp() override
    {
        // The base set-up has to come first, because the lines below already use the chain and the
        // wallet.
        WalletReceive::SetUp();
        chain.blocks[test::SmallHash(200)].mtp_time = MTP;
        Own(Script(1));
    }
};

// The flow balance adds what was received and subtracts what was sent away with its fee, instead
// of adding up unspent outputs.
TEST_F(WalletFlowBalance, ReceivedLessSent)
{
    Own(Script(2)); // change
    LOCK(w->m_wallet_mutex);
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 100}});
    Store(funding, Confirmed(5));
    EXPECT_EQ(wallet::TallyFlowBalance(*w, ISMINE_SPENDABLE, 1), 100);
    Store(MakeTx({Out(funding, 0)}, {{Script(5), 60}, {Script(2), 30}}), Confirmed(2));
    // 100 received, less 60 sent and a fee of 10, leaves 30, which is just the change.
    EXPECT_EQ(wallet::TallyFlowBalance(*w, ISMINE_SPENDABLE, 1), 30);
    // Too shallow: only what was sent away counts.
    EXPECT_EQ(wallet::TallyFlowBalance(*w, ISMINE_SPENDABLE, 10), -70);
}

// Each case stores one unconfirmed payment of 7, which is counted in full or not at all.
TEST_F(WalletFlowBalance, UnconfirmedTransactionsCountOnlyWhenFinalAndNotDoubleSpentOutsideThePool)
{
    struct Case {
        const char* name;
        uint32_t lock_time;
        uint32_t sequence;
        wallet::TxState state;
        bool double_spent;
        bool counted;
    };
    // One below the final sequence number. A lock time is ignored when all inputs are final, so
    // this value is what makes it matter.
    constexpr uint32_t NON_FINAL{0xfffffffe};
    // A lock time must be lower than what it is compared with. Heights are compared with that of
    // the next block, so a lock at the tip height passes. Values from 500000000 up are times and
    // are compared with the tip's median time, so MTP - 1 passes and MTP does not.
    const std::vector<Case> cases{
        {"lock time at the tip height", TIP_HEIGHT, NON_FINAL, wallet::TxStateInMempool{}, false, true},
        {"height lock above the tip", TIP_HEIGHT + 1, NON_FINAL, wallet::TxStateInMempool{}, false, false},
        {"height lock with final sequences", TIP_HEIGHT + 1, CTxIn::SEQUENCE_FINAL, wallet::TxStateInMempool{}, false, true},
        {"time lock below the median time", MTP - 1, NON_FINAL, wallet::TxStateInMempool{}, false, true},
        {"time lock at the median time", MTP, NON_FINAL, wallet::TxStateInMempool{}, false, false},
        {"not in the pool, spent once", 0, NON_FINAL, wallet::TxStateInactive{}, false, true},
        {"double-spent, in the pool", 0, NON_FINAL, wallet::TxStateInMempool{}, true, true},
        {"double-spent, out of the pool", 0, NON_FINAL, wallet::TxStateInactive{}, true, false},
    };
    for (const Case& c : cases) {
        Forget();
        LOCK(w->m_wallet_mutex);
        Store(MakeTx({FOREIGN}, {{Script(1), 7}}, c.lock_time, c.sequence), c.state);
        if (c.double_spent) {
            // Spends the same outpoint as the payment under test. It pays a foreign script and has
            // no wallet input, so it adds nothing to the balance itself.
            Store(MakeTx({FOREIGN}, {{Script(5), 7}}, 1), wallet::TxStateBlockConflicted{test::SmallHash(7), 199});
        }
        // A minimum depth of 0 is needed for an unconfirmed transaction to be counted at all.
        EXPECT_EQ(wallet::TallyFlowBalance(*w, ISMINE_SPENDABLE, 0), c.counted ? 7 : 0) << c.name;
    }
}

// The median time is looked up only when a time lock has to be judged, so a missing tip block goes
// unnoticed until then.
TEST_F(WalletFlowBalance, AnUnknownTipIsAnInternalBugOnlyWhenATimeLockNeedsIt)
{
    chain.blocks.clear();
    LOCK(w->m_wallet_mutex);
    // The sequence of 0 keeps the lock time in force. A height lock is decided from heights alone,
    // so the empty chain does no harm and the payment is merely not final.
    Store(MakeTx({FOREIGN}, {{Script(1), 7}}, TIP_HEIGHT + 1, 0), wallet::TxStateInMempool{});
    EXPECT_EQ(wallet::TallyFlowBalance(*w, ISMINE_SPENDABLE, 0), 0);
    // MTP - 1 is a time, so judging it needs the tip block that was removed above.
    Store(MakeTx({FOREIGN2}, {{Script(1), 7}}, MTP - 1, 0), wallet::TxStateInMempool{});
    try {
        wallet::TallyFlowBalance(*w, ISMINE_SPENDABLE, 0);
        // Reached only if the call returns normally, which would otherwise let the test pass
        // without checking anything.
        ADD_FAILURE() << "no error";
    } catch (const NonFatalCheckError& e) {
        const std::string text = e.what();
        // The message quotes the failed expression as it is written in the source, so rewording
        // that call means changing this text too.
        EXPECT_NE(text.find("this->chain().findBlock(tip_blockhash, interfaces::FoundBlock().mtpTime(tip_mtp))"),
                  std::string::npos);
        // The message also has to name the source file in which the check failed.
        EXPECT_NE(text.find("wallet/receive"), std::string::npos) << text;
    }
}

} // namespace

// Attaching a wallet to the chain: the cross-chain refusal and its override, a node without a
// tip, where the catch-up rescan starts (best block, full rescan, birth time), the pruned and
// snapshot refusals, a taken reservation, an interrupted rescan, and a second attach replacing
// the subscription.

#include <wallet/scan.h>

#include <common/args.h>
#include <kernel/chain.h>
#include <test/util/index_node.h>
#include <test/util/wallet_scripted_chain.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::ScriptedChain;
using wallet::CWallet;

// Attaches a wallet to a scripted chain whose blocks, pruning and shutdown state each test sets by
// hand. Payments to an owned script sit at chosen heights, and whether the wallet stored them
// shows which blocks the rescan read. Other evidence is the error text, the saved best block, the
// last processed height and the subscription counts. A successful rescan moves the saved best
// block to the tip, so tests with several starting points make a new wallet for each case.
class AttachChain : public test::ScriptedChainWalletTest
{
protected:
    void SetUp() override
    {
        MakeWallet(9);
        Own(test::Script(1));
    }
    // g_args is shared by the whole process; an override left on would let later tests attach a
    // wallet of another chain.
    void TearDown() override { g_args.ForceSetValue("-walletcrosschain", common::SettingsValue{false}); }

    bool Attach(bool rescan_required = false)
    {
        error.clear();
        std::vector<bilingual_str> warnings;
        const bool attached = CWallet::AttachChain(w, chain, rescan_required, error, warnings);
        // Holds for refused attaches too: they report through `error` alone.
        EXPECT_TRUE(warnings.empty());
        return attached;
    }
    // Hashes run from the newest block to genesis, the order of a block locator. BestBlock() below
    // reads the first one back.
    void StoreBestBlock(std::vector<uint256> hashes)
    {
        CBlockLocator locator;
        locator.vHave = std::move(hashes);
        wallet::WalletBatch batch{w->GetDatabase()};
        ASSERT_TRUE(batch.StoreBestBlock(locator));
    }
    std::optional<uint256> BestBlock()
    {
        wallet::WalletBatch batch{w->GetDatabase()};
        CBlockLocator locator;
        // A missing record and an empty locator both count as having no best block.
        if (!batch.FetchBestBlock(locator) || locator.vHave.empty()) return std::nullopt;
        return locator.vHave.front();
    }
    int LastHeight() { return WITH_LOCK(w->m_wallet_mutex, return w->m_last_block_processed_height); }

    bilingual_str error;
};

TEST_F(AttachChain, AWalletOfAnotherChainIsRefusedUnlessOverridden)
{
    // The first hash is on this chain; the foreign last one, in the place of genesis, is what
    // causes the refusal.
    StoreBestBlock({chain.active[5], test::SmallHash(0x77)}); // another genesis block
    EXPECT_FALSE(Attach());
    EXPECT_EQ(error.original, "Wallet files should not be reused across chains. Restart halmiretd with "
                              "-walletcrosschain to override.");
    EXPECT_EQ(error.translated, error.original);
    EXPECT_EQ(chain.subscriptions, 0);

    g_args.ForceSetValue("-walletcrosschain", common::SettingsValue{true});
    EXPECT_TRUE(Attach());
    EXPECT_EQ(chain.subscriptions, 1);
}

TEST_F(AttachChain, WithoutATipNothingIsProcessed)
{
    chain.active.clear();
    EXPECT_TRUE(Attach());
    // -1 stands for no processed block. The attach succeeds and subscribes all the same.
    EXPECT_EQ(LastHeight(), -1);
    EXPECT_EQ(chain.subscriptions, 1);
    EXPECT_TRUE(chain.init_messages.empty());
}

TEST_F(AttachChain, TheRescanStartsAtTheBestBlockOrTheBirthTime)
{
    const CTransactionRef at_three = Payment(3);
    const CTransactionRef at_seven = Payment(7);
    const CTransactionRef at_tip = Payment(9);
    Include(3, at_three);
    Include(7, at_seven);
    Include(9, at_tip);
    struct Case {
        const char* name;
        std::optional<int> best_block;
        bool rescan_required;
        int64_t birth_time;
        std::vector<bool> stored; // at 3, 7 and the tip
    };
    // A hundred block intervals after genesis, far beyond the tip at height 9.
    const int64_t after_every_block = ScriptedChain::GENESIS_TIME + 100 * ScriptedChain::SPACING;
    for (const Case& c : {
             // From best block 5 the payment at 3 is missed and those at 7 and 9 are found. A
             // birth time past every block still leaves the tip to be scanned, so the last case
             // finds the payment at 9.
             Case{"best block at 5", 5, false, 0, {false, true, true}},
             Case{"best block at 5, full rescan", 5, true, 0, {true, true, true}},
             Case{"no best block", std::nullopt, false, 0, {true, true, true}},
             Case{"born after every block", std::nullopt, false, after_every_block, {false, false, true}},
         }) {
        SCOPED_TRACE(c.name);
        MakeWallet(-1);
        Own(test::Script(1));
        w->m_birth_time = c.birth_time;
        // The locator ends in the real genesis hash, which the cross-chain check needs.
        if (c.best_block) StoreBestBlock({chain.active[*c.best_block], chain.active[0]});
        ASSERT_TRUE(Attach(c.rescan_required)) << error.original;
        EXPECT_EQ((std::vector<bool>{Stored(at_three), Stored(at_seven), Stored(at_tip)}), c.stored);
        EXPECT_EQ(LastHeight(), 9);
        EXPECT_EQ(BestBlock(), chain.active[9]);
        EXPECT_EQ(chain.init_messages.back(), "Rescanning…");
        EXPECT_FALSE(w->m_scanning);
    }
}

TEST_F(AttachChain, AWalletAtTheTipIsNotRescanned)
{
    StoreBestBlock({chain.active[9], chain.active[0]});
    EXPECT_TRUE(Attach());
    // No message means that no rescan began.
    EXPECT_TRUE(chain.init_messages.empty());
    EXPECT_EQ(LastHeight(), 9);
}

TEST_F(AttachChain, BlocksThatAreNotOnDiskRefuseTheAttach)
{
    const CTransactionRef payment = Payment(7);
    Include(7, payment);
    struct Case {
        const char* name;
        bool pruned;
        bool snapshot;
        std::set<int> no_data;
        std::string error; // empty: attaches
    };
    // No best block is saved, so the rescan needs the early blocks and the gap at 4 stops it. The
    // snapshot text names height 5, the first one above the gap. Pruning alone refuses nothing
    // while the needed blocks are there.
    for (const Case& c : {
             Case{"pruned below the rescan", true, false, {4},
                  "Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the "
                  "whole blockchain again in case of a pruned node)"},
             Case{"snapshot without the old blocks", false, true, {4},
                  "Error loading wallet. Wallet requires blocks to be downloaded, and software does not currently "
                  "support loading wallets while blocks are being downloaded out of order when using assumeutxo "
                  "snapshots. Wallet should be able to load successfully after node sync reaches height 5"},
             Case{"pruned, but not what is needed", true, false, {}, ""},
         }) {
        SCOPED_TRACE(c.name);
        MakeWallet(-1);
        Own(test::Script(1));
        chain.pruned = c.pruned;
        chain.snapshot = c.snapshot;
        chain.no_data = c.no_data;
        EXPECT_EQ(Attach(), c.error.empty());
        EXPECT_EQ(error.original, c.error);
        EXPECT_EQ(Stored(payment), c.error.empty());
    }
}

TEST_F(AttachChain, AReorganisationThatShortensTheChainMeanwhileIsFollowed)
{
    const CTransactionRef at_six = Payment(6);
    Include(6, at_six);
    // The tip is read at 9 (the second reading: the first belongs to the cross-chain check);
    // before the wallet asks for its hash, the chain loses its last `lost` blocks.
    for (const int lost : {2, 7}) {
        SCOPED_TRACE(lost);
        MakeWallet(-1);
        // Restores the ten blocks after the first round cut the chain to eight.
        chain.Grow(10 - static_cast<int>(chain.active.size()));
        Own(test::Script(1));
        StoreBestBlock({chain.active[5], chain.active[0]});
        int readings = 0;
        chain.after_tip_height = [this, lost, &readings] {
            if (++readings == 2) chain.active.resize(chain.active.size() - lost);
        };
        const bool attached = Attach();
        // The hook refers to the local `readings`, so it is removed before the assertion can leave
        // the test.
        chain.after_tip_height = nullptr;
        ASSERT_TRUE(attached) << error.original;
        EXPECT_EQ(LastHeight(), 9 - lost);
        EXPECT_EQ(Stored(at_six), lost == 2);
    }
}

TEST_F(AttachChain, ATakenReservationOrAnInterruptedRescanFails)
{
    {
        // The block releases the reservation at its end, so the second failure has its own cause.
        wallet::WalletRescanReserver other{*w};
        ASSERT_TRUE(other.reserve());
        EXPECT_FALSE(Attach());
        EXPECT_EQ(error.original, "Failed to acquire rescan reserver during wallet initialization");
    }
    // A shutdown before the first block: nothing was scanned, so nothing may count as scanned.
    chain.shutdown = true;
    EXPECT_FALSE(Attach());
    EXPECT_EQ(error.original, "Failed to rescan the wallet during initialization");
    EXPECT_NE(BestBlock(), chain.active[9]);
}

TEST_F(AttachChain, ASecondAttachReplacesTheSubscription)
{
    StoreBestBlock({chain.active[9], chain.active[0]});
    ASSERT_TRUE(Attach());
    ASSERT_TRUE(Attach());
    EXPECT_EQ(chain.subscriptions, 2);
    // The second attach drops the first subscription, leaving one live; detaching ends that one
    // too.
    EXPECT_EQ(chain.unsubscriptions, 1);
    w->DetachChainNotifications();
    EXPECT_EQ(chain.unsubscriptions, 2);
}

} // namespace

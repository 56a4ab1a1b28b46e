/*
 * Drives a chain-state manager over 120 recorded blocks and checks what depends on the tip: the
 * end of initial download, warnings about unknown rules, the prunable range, progress and the
 * choice of old headers. The fixture only inserts headers and sets the tip by hand, so no block is
 * validated or stored. Tests then change times, versions, counts or status flags directly in the
 * index entries and call the manager again. Results come back through return values or through the
 * recorded warnings. The mocked clock is shared by the whole process and is reset after each test.
 */
#include <validation.h>

#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using test_chain::RecordedChain;

namespace {

class TipRecordingNotifications : public kernel::Notifications
{
public:
    void raiseWarning(kernel::Warning id, const bilingual_str& message, bool /*overwrite*/) override
    {
        // Keyed by the kind of warning, so a later warning of the same kind replaces the earlier
        // text. The map shows the latest message, not how often one was raised.
        m_warnings[id] = message.original;
    }
    std::map<kernel::Warning, std::string> m_warnings;
};

/** A chain-state manager whose warnings are recorded, with the headers of a recorded chain of
 *  120 blocks in its index and that chain active. */
struct TipFixture : public ::testing::Test {
    // The genesis block is not among these 120, so the entries built from it run from height 0 to
    // 120 and number 121.
    RecordedChain recorded{120};
    test::TempDir dir;
    util::SignalInterrupt interrupt;
    TipRecordingNotifications notifications;
    std::unique_ptr<ChainstateManager> chainman;
    Chainstate* cs{nullptr};
    std::vector<CBlockIndex*> entries; // entries[h] at height h

    void SetUp() override
    {
        const CChainParams& params = recorded.chain.Params();
        fs::create_directories(dir / "blocks");
        chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = params, .datadir = dir.path(), .notifications = notifications},
            node::BlockManager::Options{.chainparams = params, .blocks_dir = dir / "blocks", .notifications = notifications});
        LOCK(::cs_main);
        cs = &chainman->InitializeChainstate(nullptr);
        cs->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        cs->InitCoinsCache(1 << 20);
        // Genesis goes in first and the rest follow in chain order, so each header finds its
        // parent in the index and entries[h] has height h.
        entries.push_back(chainman->m_blockman.InsertHeader(params.GenesisBlock(), chainman->m_best_header));
        for (const CBlock& block : recorded.blocks) {
            entries.push_back(chainman->m_blockman.InsertHeader(block, chainman->m_best_header));
        }
        // With headers alone no transactions have been counted. These totals pretend one
        // transaction per block, so the tip at height 120 has 121.
        for (CBlockIndex* e : entries) e->m_chain_tx_count = uint64_t(e->nHeight) + 1;
        cs->m_chain.SetTipIndex(entries.back());
    }
    // The mocked time outlives the fixture. Without this reset, later tests in the same process
    // would run at this chain's time.
    void TearDown() override { SetMockTimeSeconds(0); }

    /** Leaves initial block download with the clock just after the tip. */
    void EndIbd()
    {
        // One minute after the tip is well within the allowed tip age, so the update ends the
        // download phase.
        SetMockTimeSeconds(int64_t{entries.back()->nTime} + 60);
        ASSERT_FALSE(chainman->UpdateIBDStatus());
    }
    /** Gives the `n` newest entries `version` (31 bits), the others the plain version-bits one. */
    void SetVersions(int n, int32_t version)
    {
        // The distance from the end, entries.size() - i, is 1 for the newest entry. With 121
        // entries and n = 50, indexes 71 to 120 get the version. All others are rewritten too, so
        // nothing is left from an earlier call.
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i]->nVersion = int32_t(entries.size() - i) <= n ? version : 0x20000000;
        }
    }
};

TEST_F(TipFixture, InitialBlockDownloadEndsOnceAndStaysEnded)
{
    LOCK(::cs_main);
    const int64_t tip_time = entries.back()->nTime;
    const int64_t max_age = chainman->m_options.max_tip_age_seconds;
    // Tests both sides of the limit: one second beyond the maximum age is too old, while an age of
    // exactly max_age below is recent enough.
    SetMockTimeSeconds(tip_time + max_age + 1);
    EXPECT_TRUE(chainman->UpdateIBDStatus());
    EXPECT_TRUE(chainman->InInitialBlockDownload());
    // An import or reindex keeps the node in it even with a recent tip.
    SetMockTimeSeconds(tip_time + max_age);
    chainman->m_blockman.m_importing = true;
    EXPECT_TRUE(chainman->UpdateIBDStatus());
    chainman->m_blockman.m_importing = false;
    EXPECT_FALSE(chainman->UpdateIBDStatus());
    EXPECT_FALSE(chainman->InInitialBlockDownload());
    // The tip is now ten times too old, yet the answer stays false: leaving initial download is
    // final for this manager.
    SetMockTimeSeconds(tip_time + 10 * max_age);
    EXPECT_FALSE(chainman->UpdateIBDStatus());
    EXPECT_FALSE(chainman->InInitialBlockDownload());
}

TEST_F(TipFixture, UnknownBitsAndVersionsRaiseWarnings)
{
    LOCK(::cs_main);
    EndIbd();
    // Uses find instead of operator[], which would insert an empty warning and spoil the later
    // count of entries.
    const auto signalled = [&] {
        auto it = notifications.m_warnings.find(kernel::Warning::UNKNOWN_NEW_RULES_SIGNALLED);
        return it == notifications.m_warnings.end() ? std::string{} : it->second;
    };
    // Bits 8 and 9 carry the proof-of-work kind, never a rule.
    SetVersions(100, 0x20000000 | 0x300);
    cs->UpdateTip(entries.back());
    EXPECT_EQ(signalled(), "");
    // Bit 5 needs more than 50 of the last 100 blocks, bit 20 more than 75.
    SetVersions(50, 0x20000000 | (1 << 5) | (1 << 20));
    cs->UpdateTip(entries.back());
    EXPECT_EQ(signalled(), "");
    SetVersions(51, 0x20000000 | (1 << 5));
    cs->UpdateTip(entries.back());
    EXPECT_EQ(signalled(), "Warning: Miners are attempting to activate unknown new rules (bit 5)! You may or may not "
                           "need to act to remain secure");
    // Bit 5 is gone from the blocks and bit 20 is one block short of its limit, so this call adds
    // nothing. The old warning for bit 5 remains in place.
    SetVersions(75, 0x20000000 | (1 << 20));
    cs->UpdateTip(entries.back());
    EXPECT_EQ(notifications.m_warnings.count(kernel::Warning::UNKNOWN_NEW_RULES_SIGNALLED), 1u);
    EXPECT_EQ(signalled().find("20"), std::string::npos);
    // The 76th block takes bit 20 over its limit. The text still names bit 5, though no block
    // carries it now, so bits once reported are remembered between calls.
    SetVersions(76, 0x20000000 | (1 << 20));
    cs->UpdateTip(entries.back());
    EXPECT_NE(signalled().find("(bit 5, 20)"), std::string::npos) << signalled();

    // Versions outside version bits: values 1 to 4 are ignored, others count from the 51st.
    SetVersions(100, 4);
    cs->UpdateTip(entries.back());
    EXPECT_EQ(notifications.m_warnings.count(kernel::Warning::UNRECOGNISED_VERSIONS), 0u);
    // The top three bits are 010 here, whereas version bits need 001, so the whole value counts as
    // a version of its own.
    SetVersions(51, 0x40000000);
    cs->UpdateTip(entries.back());
    EXPECT_EQ(notifications.m_warnings[kernel::Warning::UNRECOGNISED_VERSIONS],
              "Warning: Unrecognised block version (0x40000000) is being mined! Unknown rules may or may not be in effect");
    // Only 0x40000001 is in the blocks now. The plural text comes from remembering 0x40000000 from
    // the previous call.
    SetVersions(51, 0x40000001);
    cs->UpdateTip(entries.back());
    EXPECT_EQ(notifications.m_warnings[kernel::Warning::UNRECOGNISED_VERSIONS],
              "Warning: Unrecognised block versions are being mined! Unknown rules may or may not be in effect");
}

TEST_F(TipFixture, PruneRangeKeepsTheLast288Blocks)
{
    LOCK(::cs_main);
    struct Case {
        int height, last;
        std::pair<int, int> expected;
    };
    // A chain of height H: only the fixture's entries are real, so extend with bare links.
    std::vector<std::unique_ptr<CBlockIndex>> extra;
    // Sized once and never grown, because the entries below keep pointers into it.
    std::vector<uint256> hashes(400);
    CBlockIndex* prev = entries.back();
    for (int h = prev->nHeight + 1; h <= 300; ++h) {
        extra.push_back(std::make_unique<CBlockIndex>());
        CBlockIndex* e = extra.back().get();
        // Heights 121 to 300 are 180 values, so even though the cast wraps at 256 no two entries
        // share a hash.
        hashes[h] = uint256{std::vector<unsigned char>(32, (unsigned char)h)};
        e->phashBlock = &hashes[h];
        e->pprev = prev;
        e->nHeight = h;
        // Must follow the parent and the height, from which the skip link is worked out.
        e->LinkSkipAncestor();
        prev = e;
    }
    // At height 300 the last prunable block is 300 - 288 = 12, unless the requested limit is
    // lower, as with 5. At height 288 or below nothing may go, which is returned as {0, 0}.
    const Case cases[] = {{300, 1000, {0, 12}}, {300, 5, {0, 5}}, {288, 1000, {0, 0}}, {200, 1000, {0, 0}}, {0, 10, {0, 0}}};
    for (const Case& c : cases) {
        // The extra entries begin at height 121, so height 300 is extra[179].
        CBlockIndex* tip = c.height <= entries.back()->nHeight ? entries[c.height] : extra[c.height - 121].get();
        cs->m_chain.SetTipIndex(tip);
        EXPECT_EQ(chainman->GetPruneRange(*cs, c.last), c.expected) << c.height << " " << c.last;
    }
    // The extra entries die with this test while the manager lives on until the fixture is
    // destroyed, so its chain must not keep pointing at them.
    cs->m_chain.SetTipIndex(entries.back());
}

TEST_F(TipFixture, ProgressDescriptionAndOldHeaders)
{
    LOCK(::cs_main);
    EXPECT_EQ(chainman->GuessVerificationProgress(nullptr), 0.0);
    CBlockIndex* tip = entries.back();
    EXPECT_EQ(chainman->GuessVerificationProgress(tip), 1.0) << "regtest has no estimate: clamped";
    tip->m_chain_tx_count = 0;
    EXPECT_EQ(chainman->GuessVerificationProgress(tip), 0.0);

    EXPECT_EQ(cs->Describe(), "Chainstate [ibd] @ height 120 (" + tip->GetBlockHash().ToString() + ")");
    EXPECT_EQ(cs->CurrentRole(), ChainstateRole::NORMAL);

    std::vector<CBlockIndex*> non_v2 = CollectNonV2BlockIndexes(*chainman);
    // Counted first, so the check below depends only on the change made here: entry 5 is added and
    // entry 6, marked as failed, is not.
    const size_t before = non_v2.size();
    entries[5]->header_v2 = false;
    entries[6]->header_v2 = false;
    entries[6]->nStatus |= BLOCK_FAILED_VALID; // already invalid: left out
    non_v2 = CollectNonV2BlockIndexes(*chainman);
    EXPECT_EQ(non_v2.size(), before + 1);
    EXPECT_NE(std::find(non_v2.begin(), non_v2.end(), entries[5]), non_v2.end());

    // During a reindex nothing is loaded.
    chainman->m_blockman.m_files_indexed = false;
    EXPECT_TRUE(chainman->LoadBlockIndexState());
    EXPECT_TRUE(cs->setBlockIndexCandidates.empty());
}

} // namespace

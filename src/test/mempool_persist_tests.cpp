#include <node/mempool_persist.h>

#include <txmempool.h>
#include <kernel/chain.h>
#include <script/script.h>
#include <test/util/tempdir.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int64_t NOW{1'700'000'000};

std::vector<unsigned char> ReadAll(const fs::path& p)
{
    std::ifstream in{p, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& p, const std::vector<unsigned char>& bytes)
{
    std::ofstream out{p, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint256 Id(uint8_t n)
{
    uint256 h;
    h.data()[0] = n;
    h.data()[1] = 0xee;
    return h;
}

CTransactionRef MakeTx(const COutPoint& in, uint32_t tag, bool witness = false)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(in);
    if (witness) mtx.vin[0].scriptWitness.stack.push_back({1, 2, 3});
    mtx.vout.emplace_back(CAmount{10'000}, CScript() << OP_TRUE);
    mtx.nLockTime = tag;
    return MakeTransactionRef(std::move(mtx));
}

class MempoolPersistTest : public ::testing::Test
{
protected:
    test::TempDir m_dir;
    fs::path m_file{m_dir.path() / "mempool.dat"};
    fs::path m_tivol{m_dir.path() / "mempool-tivol.dat"};
    std::unique_ptr<CTxMemPool> m_pool;
    std::vector<CTransactionRef> m_refuse; // the stub acceptance turns these down

    void SetUp() override
    {
        SetMockTimeSeconds(NOW);
        m_pool = MakePool();
    }
    void TearDown() override { SetMockTimeSeconds(0); }

    static std::unique_ptr<CTxMemPool> MakePool(bool v1 = false)
    {
        kernel::MemPoolOptions opts;
        opts.persist_v1_dat = v1;
        bilingual_str error;
        auto pool = std::make_unique<CTxMemPool>(opts, error);
        EXPECT_TRUE(error.empty());
        return pool;
    }

    static void Add(CTxMemPool& pool, const CTransactionRef& tx, int64_t time, CAmount fee = 1000)
    {
        LOCK(pool.cs);
        auto changes = CTxMemPool::StagedChanges::Create(pool);
        changes->StageNewEntry(tx, fee, time, /*entry_height=*/100, pool.GetSequence(), {}, false, 0, 0,
                               LockPoints{});
        changes->Commit();
    }

    /** Stands in for pool acceptance: adds through the pool's own staging API. */
    node::MempoolAcceptFn AcceptInto(CTxMemPool& pool)
    {
        return [this, &pool](const CTransactionRef& tx, int64_t time) {
            if (pool.exists(GenTxid::Txid(tx->GetHash().ToUint256()))) return false;
            for (const auto& refused : m_refuse) {
                if (*refused == *tx) return false;
            }
            Add(pool, tx, time);
            return true;
        };
    }

    bool Load(CTxMemPool& pool, node::ImportMempoolOptions opts = {}, const node::InterruptFn& interrupted = {})
    {
        return node::LoadMempool(pool, m_file, AcceptInto(pool), interrupted, std::move(opts));
    }

    /** A parent and a child (with witness), fee deltas in and out of the pool, priority deltas
     *  (one of them exactly zero), and an unbroadcast id. */
    void Populate(CTxMemPool& pool)
    {
        const auto parent = MakeTx({Txid::FromUint256(Id(1)), 0}, 1);
        const auto child = MakeTx({parent->GetHash(), 0}, 2, /*witness=*/true);
        Add(pool, parent, NOW - 100);
        Add(pool, child, NOW - 50);
        pool.PrioritiseTransaction(child->GetHash().ToUint256(), 0, 300);
        pool.PrioritiseTransaction(Id(9), 0, -70);
        pool.PrioritiseTransaction(Id(8), 2.5, 0);
        pool.PrioritiseTransaction(parent->GetHash().ToUint256(), -1.25, 0);
        pool.PrioritiseTransaction(Id(7), 0.0, 5);
        LOCK(pool.cs);
        pool.AddUnbroadcastTx(parent->GetHash().ToUint256());
    }

    static std::map<uint256, std::pair<double, CAmount>> Deltas(const CTxMemPool& pool)
    {
        std::map<uint256, std::pair<double, CAmount>> ret;
        for (const auto& p : pool.ListPrioritisations()) ret[p.txid] = {p.priority_delta, p.fee_delta};
        return ret;
    }

    static std::map<uint256, int64_t> Times(const CTxMemPool& pool)
    {
        std::map<uint256, int64_t> ret;
        for (const auto& info : pool.AllTransactionInfo()) ret[info.tx->GetWitnessId().ToUint256()] = info.m_time;
        return ret;
    }
};

TEST_F(MempoolPersistTest, RoundTripBothVersions)
{
    for (const bool v1 : {false, true}) {
        auto source = MakePool(v1);
        Populate(*source);
        ASSERT_TRUE(node::DumpMempool(*source, m_file));
        const auto bytes = ReadAll(m_file);
        uint64_t version = 0, count = 0;
        for (int i = 7; i >= 0; --i) version = version << 8 | bytes.at(i);
        EXPECT_EQ(version, v1 ? 1u : 2u);
        if (v1) {
            for (int i = 15; i >= 8; --i) count = count << 8 | bytes.at(i);
        } else {
            ASSERT_EQ(bytes.at(8), 8); // key length; the key is bytes 9..16, byte p uses key byte p % 8
            for (int i = 24; i >= 17; --i) count = count << 8 | (bytes.at(i) ^ bytes.at(9 + i % 8));
        }
        EXPECT_EQ(count, 2u) << "v1=" << v1;
        ASSERT_TRUE(fs::exists(m_tivol));

        auto target = MakePool();
        ASSERT_TRUE(Load(*target));
        EXPECT_EQ(Times(*target), Times(*source)) << "v1=" << v1;
        auto expected = Deltas(*source);
        expected.erase(Id(7)); // only a fee delta travels for it, so it comes back with 0.0
        expected[Id(7)] = {0.0, 5};
        EXPECT_EQ(Deltas(*target), expected) << "v1=" << v1;
        EXPECT_EQ(target->GetUnbroadcastTxs(), source->GetUnbroadcastTxs());

        // The options switch each part off.
        auto bare = MakePool();
        ASSERT_TRUE(Load(*bare, {.apply_fee_delta_priority = false, .apply_unbroadcast_set = false, .load_tivol_data = false}));
        EXPECT_EQ(bare->size(), 2u);
        EXPECT_TRUE(bare->ListPrioritisations().empty());
        EXPECT_TRUE(bare->GetUnbroadcastTxs().empty());
    }
}

TEST_F(MempoolPersistTest, FileKeepsTheDepthAndFeerateOrder)
{
    // Chains of different depth, fee rates that differ, and equal rates that fall back on the
    // txid: the file lists them exactly as the pool orders them.
    std::vector<CTransactionRef> txs;
    for (uint8_t root = 0; root < 6; ++root) {
        CTransactionRef tip = MakeTx({Txid::FromUint256(Id(100 + root)), 0}, root, /*witness=*/root % 2 == 1);
        Add(*m_pool, tip, NOW, /*fee=*/root < 3 ? 1000 : 1000 + 250 * root);
        for (uint32_t depth = 1; depth <= root % 3; ++depth) {
            tip = MakeTx({tip->GetHash(), 0}, 1000 * root + depth);
            Add(*m_pool, tip, NOW, /*fee=*/500 * depth);
        }
    }
    std::vector<uint256> expected;
    for (const auto& info : m_pool->AllTransactionInfo()) expected.push_back(info.tx->GetHash().ToUint256());
    ASSERT_EQ(expected.size(), 12u);
    for (const bool v1 : {false, true}) {
        auto source = MakePool(v1);
        for (const auto& info : m_pool->AllTransactionInfo()) Add(*source, info.tx, NOW, info.fee);
        ASSERT_TRUE(node::DumpMempool(*source, m_file));
        std::vector<uint256> read;
        auto target = MakePool();
        const node::MempoolAcceptFn record = [&](const CTransactionRef& tx, int64_t) {
            read.push_back(tx->GetHash().ToUint256());
            return false;
        };
        ASSERT_TRUE(node::LoadMempool(*target, m_file, record, {}, {}));
        EXPECT_EQ(read, expected) << "v1=" << v1;
    }
}

TEST_F(MempoolPersistTest, EmptyPoolWrites27BytesAndDropsTivol)
{
    WriteAll(m_tivol, {1, 2, 3});
    ASSERT_TRUE(node::DumpMempool(*m_pool, m_file));
    EXPECT_EQ(ReadAll(m_file).size(), 27u);
    EXPECT_FALSE(fs::exists(m_tivol));
    EXPECT_FALSE(fs::exists(m_dir.path() / "mempool.dat.new"));
    EXPECT_TRUE(Load(*m_pool));
}

TEST_F(MempoolPersistTest, DamagedFilesFailWithoutTouchingThePool)
{
    // A v1 file holding no records, one fee delta and no unbroadcast id.
    std::vector<unsigned char> v1_header{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    std::vector<Case> cases{
        {"empty", {}},
        {"version 3", {3, 0, 0, 0, 0, 0, 0, 0}},
        {"key length 7", {2, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"huge key length", {2, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0x7f}},
        {"missing map", v1_header},
        {"count without records", {1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    auto non_canonical = v1_header;
    non_canonical.insert(non_canonical.end(), {0xfd, 0x01, 0x00}); // 1 in three bytes
    cases.push_back({"non-canonical map count", non_canonical});
    auto huge_set = v1_header;
    huge_set.insert(huge_set.end(), {0x00, 0xfe, 0x00, 0x00, 0x00, 0x10}); // above the size limit
    cases.push_back({"oversized set count", huge_set});
    auto truncated_map = v1_header;
    truncated_map.push_back(1);
    truncated_map.insert(truncated_map.end(), 32 + 4, 0x11); // the id and half the delta
    cases.push_back({"truncated map", truncated_map});

    for (const Case& c : cases) {
        WriteAll(m_file, c.bytes);
        EXPECT_FALSE(Load(*m_pool)) << c.name;
        EXPECT_EQ(m_pool->size(), 0u) << c.name;
        EXPECT_TRUE(m_pool->ListPrioritisations().empty()) << c.name;
    }

    // Every cut of a real file fails cleanly; what was read before the cut may stay.
    auto source = MakePool();
    Populate(*source);
    ASSERT_TRUE(node::DumpMempool(*source, m_file));
    const auto good = ReadAll(m_file);
    for (size_t cut = 0; cut < good.size(); ++cut) {
        WriteAll(m_file, std::vector<unsigned char>(good.begin(), good.begin() + cut));
        auto pool = MakePool();
        EXPECT_FALSE(Load(*pool, {.load_tivol_data = false})) << "cut at " << cut;
        EXPECT_LE(pool->size(), 2u);
        EXPECT_TRUE(pool->GetUnbroadcastTxs().empty()) << "cut at " << cut;
    }
    EXPECT_FALSE(node::LoadMempool(*m_pool, fs::path{}, AcceptInto(*m_pool), {}, {}));
    EXPECT_FALSE(node::LoadMempool(*m_pool, m_dir.path() / "absent.dat", AcceptInto(*m_pool), {}, {}));
}

TEST_F(MempoolPersistTest, ExpiryBoundaryAndCounting)
{
    const int64_t expiry = m_pool->CopyOptions().expiry;
    const auto expired = MakeTx({Txid::FromUint256(Id(1)), 0}, 1);
    const auto youngest_kept = MakeTx({Txid::FromUint256(Id(2)), 0}, 2);
    const auto refused = MakeTx({Txid::FromUint256(Id(3)), 0}, 3);
    Add(*m_pool, expired, NOW - expiry);
    Add(*m_pool, youngest_kept, NOW - expiry + 1);
    Add(*m_pool, refused, NOW);
    ASSERT_TRUE(node::DumpMempool(*m_pool, m_file));

    m_refuse = {refused};
    auto target = MakePool();
    ASSERT_TRUE(Load(*target));
    EXPECT_EQ(target->size(), 1u);
    EXPECT_TRUE(target->exists(GenTxid::Txid(youngest_kept->GetHash().ToUint256())));

    // With the current time nothing is too old, and every entry gets that time.
    auto fresh = MakePool();
    ASSERT_TRUE(Load(*fresh, {.use_current_time = true}));
    EXPECT_EQ(fresh->size(), 2u);
    for (const auto& [wtxid, time] : Times(*fresh)) EXPECT_EQ(time, NOW);
}

TEST_F(MempoolPersistTest, InterruptedLoadStopsAfterTheCurrentRecord)
{
    for (uint8_t i = 0; i < 5; ++i) Add(*m_pool, MakeTx({Txid::FromUint256(Id(i)), 0}, i), NOW);
    ASSERT_TRUE(node::DumpMempool(*m_pool, m_file));
    auto target = MakePool();
    int polls{0};
    EXPECT_FALSE(Load(*target, {}, [&] { return ++polls == 2; }));
    EXPECT_EQ(target->size(), 2u);
}

TEST_F(MempoolPersistTest, FailedSecondTempFileLeavesBothFilesAlone)
{
    Populate(*m_pool);
    ASSERT_TRUE(node::DumpMempool(*m_pool, m_file));
    const auto main_before = ReadAll(m_file), tivol_before = ReadAll(m_tivol);

    Add(*m_pool, MakeTx({Txid::FromUint256(Id(50)), 0}, 50), NOW);
    m_pool->PrioritiseTransaction(Id(51), 4.0, 0);
    const auto failing_tivol = [](const fs::path& p, const char* mode) -> FILE* {
        if (p.filename() == "mempool-tivol.dat.new") return nullptr;
        return fsbridge::OpenFile(p, mode);
    };
    EXPECT_FALSE(node::DumpMempool(*m_pool, m_file, failing_tivol));
    EXPECT_EQ(ReadAll(m_file), main_before);
    EXPECT_EQ(ReadAll(m_tivol), tivol_before);

    const auto failing_main = [](const fs::path&, const char*) -> FILE* { return nullptr; };
    EXPECT_FALSE(node::DumpMempool(*m_pool, m_file, failing_main));
    EXPECT_EQ(ReadAll(m_file), main_before);
}

// A disk that fills during the dump: the failure names its cause, the temporary file goes, and the
// file of the last good dump stays.
TEST_F(MempoolPersistTest, AFullDiskDumpNamesTheCauseAndLeavesNoTemporaryFile)
{
    Populate(*m_pool);
    ASSERT_TRUE(node::DumpMempool(*m_pool, m_file));
    const auto before = ReadAll(m_file);
    const fs::path tmp = m_file.parent_path() / "mempool.dat.new";
    const auto full_disk = [&](const fs::path& p, const char* mode) -> FILE* {
        if (p != tmp) return fsbridge::OpenFile(p, mode);
        std::fclose(fsbridge::OpenFile(p, mode)); // the file is made, as on a real disk
        return std::fopen("/dev/full", "wb");
    };
    const util::Result<void> dumped = node::DumpMempool(*m_pool, m_file, full_disk);
    ASSERT_FALSE(dumped);
    EXPECT_NE(util::ErrorString(dumped).original.find("No space left on device"), std::string::npos)
        << util::ErrorString(dumped).original;
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(ReadAll(m_file), before);
}

TEST_F(MempoolPersistTest, KilledDumpLeavesTheOldFilesLoadable)
{
    for (uint32_t i = 0; i < 2000; ++i) Add(*m_pool, MakeTx({Txid::FromUint256(Id(i % 250)), i}, i, i % 2), NOW);
    m_pool->PrioritiseTransaction(Id(1), 1.0, 0);
    ASSERT_TRUE(node::DumpMempool(*m_pool, m_file));

    for (const int delay_ms : {1, 5, 20}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) (void)node::DumpMempool(*m_pool, m_file); // killed mid-write by the parent
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{delay_ms});
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);

        auto target = MakePool();
        EXPECT_TRUE(Load(*target)) << delay_ms;
        EXPECT_EQ(target->size(), m_pool->size()) << delay_ms;
        EXPECT_EQ(Deltas(*target).at(Id(1)).first, 1.0);
    }
}

TEST_F(MempoolPersistTest, TivolSkipsNonFiniteDeltas)
{
    std::vector<unsigned char> bytes(8, 0);
    bytes.push_back(3);
    const auto add = [&](uint8_t id, double delta) {
        const uint256 txid = Id(id);
        bytes.insert(bytes.end(), txid.begin(), txid.end());
        const uint64_t bits = DoubleToBits(delta);
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    };
    add(1, std::numeric_limits<double>::quiet_NaN());
    add(2, 1.5);
    add(3, -std::numeric_limits<double>::infinity());
    WriteAll(m_tivol, bytes);
    EXPECT_TRUE(node::LoadMempoolTivol(*m_pool, m_tivol, fsbridge::OpenFile));
    EXPECT_EQ(Deltas(*m_pool), (std::map<uint256, std::pair<double, CAmount>>{{Id(2), {1.5, 0}}}));

    // Truncated or of another version: false, nothing applied.
    auto pool = MakePool();
    WriteAll(m_tivol, std::vector<unsigned char>(bytes.begin(), bytes.end() - 1));
    EXPECT_FALSE(node::LoadMempoolTivol(*pool, m_tivol, fsbridge::OpenFile));
    bytes[0] = 1;
    WriteAll(m_tivol, bytes);
    EXPECT_FALSE(node::LoadMempoolTivol(*pool, m_tivol, fsbridge::OpenFile));
    EXPECT_TRUE(pool->ListPrioritisations().empty());
    EXPECT_FALSE(node::LoadMempoolTivol(*pool, m_dir.path() / "absent", fsbridge::OpenFile));
}

} // namespace

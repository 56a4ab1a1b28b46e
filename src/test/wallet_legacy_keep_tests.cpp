// A key that a legacy wallet hands out from its pool, on a disk that fills between one write and
// the next: the pool entry leaves the file together with the witness script that makes the
// address the wallet's, or the request fails and the key is still in the pool. Right after each
// request, before any reload, the pool and the scripts in memory are the file's; once the disk
// has room getwalletinfo and the request answer; after a reload every address handed out is the
// wallet's own and none is handed out again.

#include <test/util/sqlite_fault_vfs.h>
#include <test/util/wallet_fingerprint.h>
#include <test/util/wallet_rpc_fixture.h>
#include <test/util/wallet_scripted_chain.h>

#include <script/key_io.h>
#include <test/util/rpc_call.h>
#include <wallet/db_open.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/wallets.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;

struct Request {
    const char* name;
    RPCHelpMan (*command)();
    const char* params;
    /** Whether the request finds the receiving pool empty: a pool of one key, taken before. Its
     *  top-up failing, the request makes a key of its own. */
    bool emptied{false};
};

const Request REQUESTS[]{
    {"a bech32 receiving address", wallet::getnewaddress, R"(["", "bech32"])"},
    {"a bech32 change address", wallet::getrawchangeaddress, R"(["bech32"])"},
    {"a bech32 receiving address from an empty pool", wallet::getnewaddress, R"(["", "bech32"])", true},
};

} // namespace

class WalletLegacyKeep : public test::WalletFreshLoadFixture
{
protected:
    void SetUp() override
    {
        WalletFreshLoadFixture::SetUp();
        // A chain with a tip for the wallets to be synced to; no block pays them.
        m_context.chain = &m_scripted;
        m_scripted.Grow(3);
    }

    void Unload(std::shared_ptr<CWallet> w)
    {
        std::erase(m_wallets, w);
        wallet::RemoveWallet(m_context, w, std::nullopt);
        wallet::WaitForWalletRelease(std::move(w));
    }

    /** The address `request` hands out, or empty with `refusal` set to what it answered. */
    std::string Ask(const Request& request, const std::string& name, std::string& refusal)
    {
        const std::string outcome = test::Outcome([&] { return Execute(request.command, request.params, name); });
        if (outcome.starts_with('"')) return outcome.substr(1, outcome.size() - 2);
        refusal = outcome;
        return {};
    }

    /** The pool in memory is what the files of `w` hold as a restart finds them (a copy read on a
     *  sound disk): each index up to the highest one made is in both or in neither, and no
     *  reservation is left behind. */
    void PoolIsTheFile(CWallet& w)
    {
        const wallet::LegacyScriptPubKeyMan* legacy = WITH_LOCK(w.m_wallet_mutex, return w.LegacyKeyManager());
        ASSERT_NE(legacy, nullptr);
        std::set<int64_t> memory = legacy->InternalPool();
        memory.merge(legacy->ExternalPool());
        memory.merge(legacy->PreSplitPool());
        const fs::path copy = m_dir.path() / ("pool copy " + std::to_string(++m_copies));
        fs::create_directories(copy);
        test::CopyDatabaseFiles(w.GetDatabase(), copy);
        std::set<int64_t> file;
        {
            const auto vfs = wallet::g_sqlite_vfs_for_testing;
            wallet::g_sqlite_vfs_for_testing = nullptr;
            wallet::DatabaseOptions options;
            options.must_exist = true;
            wallet::DatabaseStatus status;
            bilingual_str error;
            std::unique_ptr<wallet::WalletDatabase> database = wallet::OpenWalletDatabase(copy, options, status, error);
            wallet::g_sqlite_vfs_for_testing = vfs;
            ASSERT_TRUE(database) << error.original;
            wallet::WalletBatch batch{*database};
            for (int64_t index = 1; index <= legacy->MaxKeypoolIndex(); ++index) {
                wallet::CKeyPool entry;
                if (batch.FetchPoolEntry(index, entry)) file.insert(index);
            }
        }
        EXPECT_EQ(memory, file) << "the pool in memory, then in the file";
        EXPECT_TRUE(legacy->ReservedIndexes().empty()) << "a reservation is left behind";
    }

    /** Everything else in memory is the file's too, the scripts among it. The fresh load tops the
     *  pool up on a sound disk: the keys and counters it adds are its own. */
    void MemoryIsTheFile(CWallet& w)
    {
        test::WalletFingerprint memory = test::WithoutRanges(test::Fingerprint(w));
        test::WalletFingerprint file = test::WithoutRanges(FreshLoad(w));
        for (const char* field : {"legacy pools", "legacy chains"}) {
            memory.erase(field);
            file.erase(field);
        }
        std::erase_if(file, [&](const auto& field) {
            return field.first.starts_with("legacy key ") && !memory.contains(field.first);
        });
        const std::vector<std::string> differences = test::FingerprintDifferences(memory, file);
        EXPECT_TRUE(differences.empty()) << testing::PrintToString(differences);
    }

    test::ScriptedChain m_scripted;
    int m_copies{0};
};

TEST_F(WalletLegacyKeep, AKeyLeavesThePoolWithItsScriptOrStaysInIt)
{
    test::FaultVfsScope vfs;
    int wallets = 0;
    for (const Request& request : REQUESTS) {
        SCOPED_TRACE(request.name);
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE("the disk fills after sync " + std::to_string(nth));
            const std::string name = "w" + std::to_string(++wallets);
            g_args.ForceSetValue("-keypool", request.emptied ? "1" : "3");
            Unload(Create(name, 0));
            std::string error;
            std::shared_ptr<CWallet> w = LoadExisting(name, error);
            ASSERT_TRUE(w) << error;
            std::set<std::string> handed;
            std::string refusal;
            if (request.emptied) {
                handed.insert(Ask(request, name, refusal));
                ASSERT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->LegacyKeyManager())->ExternalPool().empty());
            }
            test::FaultPlan plan = test::DISK_FILLS_AFTER_A_SYNC.plan;
            plan.nth = nth;
            vfs.Arm(plan);
            const std::string address = Ask(request, name, refusal);
            const bool fired = vfs.Fired();
            if (!address.empty()) handed.insert(address);
            EXPECT_TRUE(!address.empty() || fired) << "refused with no fault: " << refusal;
            // A refusal is the wallet's answer that a write failed, never an internal error.
            EXPECT_TRUE(!address.empty() || !refusal.starts_with("exception:")) << refusal;
            PoolIsTheFile(*w);
            MemoryIsTheFile(*w);

            vfs.Disarm();
            const std::string info = test::Outcome([&] { return Execute(wallet::getwalletinfo, "[]", name); });
            EXPECT_TRUE(info.starts_with('{')) << "getwalletinfo once the disk has room: " << info;
            const std::string again = Ask(request, name, refusal);
            EXPECT_FALSE(again.empty()) << "refused once the disk has room: " << refusal;
            EXPECT_FALSE(handed.contains(again)) << again << " handed out twice";
            if (!again.empty()) handed.insert(again);

            Unload(std::move(w));
            w = LoadExisting(name, error);
            ASSERT_TRUE(w) << error;
            for (const std::string& old : handed) {
                EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->IsMineDestination(AddressToDestination(old))),
                          wallet::ISMINE_SPENDABLE)
                    << old << " is not the wallet's after a reload";
            }
            for (const Request& next : REQUESTS) {
                const std::string fresh = Ask(next, name, refusal);
                EXPECT_FALSE(fresh.empty()) << next.name << " refused after a reload: " << refusal;
                EXPECT_FALSE(handed.contains(fresh)) << fresh << " handed out again after a reload";
                if (!fresh.empty()) handed.insert(fresh);
            }
            Unload(std::move(w));
            if (!fired) break;
            ASSERT_LT(nth, 100) << "the request never ran untouched";
        }
    }
}

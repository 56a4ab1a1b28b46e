// The wallet after a failure its caller cannot answer for: a block notification, a pool
// transaction or a rescanned block whose records the file does not take, an unload or a
// shutdown while the file can no longer be written at all. Nothing is thrown at the node, a
// payment to the wallet is in memory whatever its key pool does, and after each faulted step
// the wallet in memory is, field by field, what a fresh load of its file shows; once the file
// can be written again, what memory held back is written.

#include <test/util/sqlite_fault_vfs.h>
#include <test/util/wallet_fingerprint.h>
#include <test/util/wallet_rpc_fixture.h>
#include <test/util/wallet_scripted_chain.h>

#include <script/key_io.h>
#include <util/time.h>
#include <wallet/load.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/backup_import.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/wallets.h>
#include <wallet/scan.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_load.h>
#include <wallet/walletdb_records.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

using wallet::CWallet;

/** The clock of the test: every block is of this time, and so is every key. */
constexpr int64_t BLOCK_TIME{test::SCRIPTED_TIME};

/** The disk refuses a block's records from its n-th write on, or from the first write after its
 *  n-th sync. */
constexpr test::NamedFaultPlan REFUSALS[]{
    {"the n-th write", {.op = test::FaultOp::WRITE, .counted = test::FaultOp::WRITE, .code = SQLITE_FULL}},
    test::DISK_FILLS_AFTER_A_SYNC,
};

/** The key-hash form of the key of a bech32 `address`: a legacy wallet's own form of a key of
 *  its pool that it has not handed out. */
std::string KeyHashForm(const std::string& address)
{
    const CTxDestination dest = AddressToDestination(address);
    return DestinationToAddress(PKHash{KeyIdOfWitnessKeyHash(std::get<WitnessV0KeyHash>(dest))});
}

} // namespace

class WalletFaultNotifications : public test::ScriptedFreshLoadFixture<>
{
protected:
    std::shared_ptr<CWallet> Loaded(const std::string& name) { return wallet::FindLoadedWallet(m_context, name); }

    std::shared_ptr<CWallet> Make(const std::string& name) { return Create(name, wallet::WALLET_FLAG_DESCRIPTORS); }

    /** Mines a block on the tip holding `txs` and tells `w` of it. */
    void Mine(const std::vector<CTransactionRef>& txs, CWallet& w)
    {
        const uint256 prev = m_scripted.active.back();
        uint256 hash = m_scripted.Append(txs);
        if (const auto gone = m_gone.find(hash); gone != m_gone.end()) {
            // The scripted chain names blocks by height: the new one takes another name, and the
            // one disconnected there stays as it was.
            const uint256 fork = test::ScriptedChain::HashAt(m_scripted.Tip(), static_cast<uint8_t>(++m_forks));
            m_scripted.blocks[fork] = m_scripted.blocks.at(hash);
            m_scripted.blocks[fork].locator.vHave.front() = fork;
            m_scripted.data[fork] = m_scripted.data.at(hash);
            m_scripted.blocks[hash] = gone->second.first;
            m_scripted.data[hash] = gone->second.second;
            m_scripted.active.back() = fork;
            hash = fork;
        }
        test::ScriptedChain::Block& b = m_scripted.blocks.at(hash);
        b.time = b.max_time = b.mtp_time = BLOCK_TIME;
        interfaces::BlockInfo info{hash};
        info.prev_hash = &prev;
        info.height = b.height;
        info.data = &m_scripted.data.at(hash);
        info.chain_time_max = static_cast<unsigned>(BLOCK_TIME);
        w.blockConnected(ChainstateRole::NORMAL, info);
    }

    /** Takes the tip off the chain and tells `w`; the block keeps its hash, never reused by a
     *  later block at its height. */
    void Disconnect(CWallet& w)
    {
        const uint256 hash = m_scripted.active.back();
        const uint256 prev = m_scripted.active.at(m_scripted.active.size() - 2);
        m_scripted.active.pop_back();
        test::ScriptedChain::Block& b = m_scripted.blocks.at(hash);
        b.in_active_chain = false;
        interfaces::BlockInfo info{hash};
        info.prev_hash = &prev;
        info.height = b.height;
        info.data = &m_scripted.data.at(hash);
        w.blockDisconnected(info);
        m_gone.emplace(hash, std::make_pair(b, m_scripted.data.at(hash)));
    }

    /** A payment to each address, from a coin no wallet holds. */
    CTransactionRef Payment(const std::vector<std::string>& addresses)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(test::SmallHash(static_cast<uint8_t>(++m_n))), 0});
        for (const std::string& address : addresses) {
            mtx.vout.emplace_back(2 * COIN, ScriptForDestination(AddressToDestination(address)));
        }
        return MakeTransactionRef(std::move(mtx));
    }

    /** A new address of each kind the wallet hands out, none of them paid yet. */
    std::vector<std::string> EveryKind(const std::string& name)
    {
        std::vector<std::string> out;
        for (const char* type : {"bech32", "mldsa44", "mldsa87"}) {
            out.push_back(Execute(wallet::getnewaddress, std::string{"[\"\", \""} + type + "\"]", name).AsString());
        }
        return out;
    }

    /** A new legacy wallet as a restart finds it: a load fills in the key origins of the file's
     *  keys, which a new wallet does not. Null (a test failure) when it does not load. */
    std::shared_ptr<CWallet> MakeLegacy(const std::string& name)
    {
        std::shared_ptr<CWallet> w = Create(name, 0);
        std::erase(m_wallets, w);
        wallet::RemoveWallet(m_context, w, std::nullopt);
        wallet::WaitForWalletRelease(std::move(w));
        std::string error;
        w = LoadExisting(name, error);
        if (!w) ADD_FAILURE() << "the legacy wallet does not load: " << error;
        return w;
    }

    /** A way a block reaches the wallet. */
    struct BlockWay {
        const char* name;
        /** Gives the wallet the block of `txs` while the disk may refuse it. */
        std::function<void(CWallet& w, const std::vector<CTransactionRef>& txs)> step;
    };
    /** A block the wallet's rescan reads, and one the node connects. */
    std::vector<BlockWay> BlockWays()
    {
        return {
            {"a rescanned block",
             [&](CWallet& w, const std::vector<CTransactionRef>& txs) {
                 const uint256 hash = m_scripted.Append(txs);
                 test::ScriptedChain::Block& block = m_scripted.blocks.at(hash);
                 block.time = block.max_time = block.mtp_time = BLOCK_TIME;
                 // As a load attaches the wallet: the tip in memory, the file's best block below
                 // the new block, which the scan then reads.
                 WITH_LOCK(w.m_wallet_mutex, w.SetLastBlockProcessedInMem(block.height, hash));
                 wallet::WalletRescanReserver reserver{w};
                 ASSERT_TRUE(reserver.reserve());
                 const CWallet::ScanResult result =
                     w.ScanForWalletTransactions(m_scripted.active.front(), 0, std::nullopt, reserver,
                                                 /*update=*/true, /*save_progress=*/false);
                 EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
             }},
            {"a connected block", [&](CWallet& w, const std::vector<CTransactionRef>& txs) { Mine(txs, w); }},
        };
    }

    /** Gives `w` the block of `txs` as `way` does while the disk refuses it as `plan` does from
     *  its `nth` count on; whether the refusal came. Every payment is in memory after it. */
    bool GiveRefused(test::FaultVfsScope& vfs, const test::NamedFaultPlan& plan, int nth, const BlockWay& way,
                     CWallet& w, const std::vector<CTransactionRef>& txs)
    {
        test::FaultPlan armed = plan.plan;
        armed.nth = nth;
        vfs.Arm(armed);
        way.step(w, txs);
        const bool fired = vfs.Fired();
        vfs.Disarm();
        LOCK(w.m_wallet_mutex);
        for (const CTransactionRef& tx : txs) EXPECT_TRUE(w.mapWallet.contains(tx->GetHash().ToUint256()));
        return fired;
    }

    /** `print` without the fields whose names start with one of `prefixes`. */
    static test::WalletFingerprint WithoutFields(test::WalletFingerprint print,
                                                 const std::vector<std::string>& prefixes)
    {
        std::erase_if(print, [&](const auto& field) {
            return std::any_of(prefixes.begin(), prefixes.end(),
                               [&](const std::string& prefix) { return field.first.starts_with(prefix); });
        });
        return print;
    }

    /** The addresses `ask` has a copy of `w`'s files, named `copy`, hand out: what `w` would hand
     *  out next, or what a restart would. The copy is unloaded again. */
    std::vector<std::string> HandedOutByCopy(CWallet& w, const std::string& copy,
                                             const std::function<std::vector<std::string>(const std::string&)>& ask)
    {
        fs::create_directories(m_dir.path() / copy);
        test::CopyDatabaseFiles(w.GetDatabase(), m_dir.path() / copy);
        std::string error;
        std::shared_ptr<CWallet> probe = LoadExisting(copy, error);
        if (!probe) {
            ADD_FAILURE() << "the copy does not load: " << error;
            return {};
        }
        std::vector<std::string> out = ask(copy);
        std::erase(m_wallets, probe);
        wallet::RemoveWallet(m_context, probe, std::nullopt);
        wallet::WaitForWalletRelease(std::move(probe));
        return out;
    }

    /** Fails the wallet's file for good in the middle of a rewrite, after its journal is
     *  written: the file then needs a roll back it cannot make, and no new statement can be
     *  prepared on it, as on a disk turned read-only under a rewrite. */
    static void LeaveHotJournal(CWallet& w, test::FaultVfsScope& vfs)
    {
        const fs::path journal = fs::PathFromString(w.GetDatabase().Filename() + "-journal");
        for (int nth = 1; nth < 200; ++nth) {
            vfs.Arm(
                {.op = test::FaultOp::WRITE, .counted = test::FaultOp::WRITE, .nth = nth, .code = SQLITE_IOERR_WRITE});
            if (w.GetDatabase().Rewrite()) break;
            std::error_code ec;
            if (fs::file_size(journal, ec) > 0 && !ec) return;
            vfs.Disarm();
        }
        FAIL() << "no write of a rewrite left a hot journal";
    }

    /** The blocks disconnected, by hash. */
    std::map<uint256, std::pair<test::ScriptedChain::Block, CBlock>> m_gone;
    int m_forks{0};
    int m_n{0};
};

/** Unloading a wallet whose file can no longer be written, each way the node does it: nothing is
 *  thrown, the wallet is released, an answer names the write failure, and once the disk is sound
 *  again the file loads as the wallet was. */
TEST_F(WalletFaultNotifications, AWalletWhoseFileFailedForGoodIsStillUnloaded)
{
    struct Way {
        const char* name;
        /** Unloads the wallet `name`; gives the warnings an answer showed. */
        std::function<std::vector<std::string>(const std::string& name)> unload;
        /** Whether the way has an answer that shows warnings. */
        bool answers;
    };
    const std::vector<Way> ways{
        {"unloadwallet",
         [&](const std::string& name) {
             std::vector<std::string> out;
             const UniValue result = Execute(wallet::unloadwallet, "[]", name);
             if (result["warnings"].IsArray()) {
                 for (const UniValue& warning : result["warnings"].Values()) out.push_back(warning.AsString());
             }
             return out;
         },
         true},
        {"UnloadWallets (the node's shutdown)",
         [&](const std::string&) {
             // Only the context holds the wallets then, as at the node's shutdown.
             m_wallets.clear();
             wallet::UnloadWallets(m_context);
             return std::vector<std::string>{};
         },
         false},
    };
    test::FaultVfsScope vfs;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string name = std::string{"w "} + way.name;
        std::shared_ptr<CWallet> w = Make(name);
        Mine({Payment(EveryKind(name))}, *w);
        const test::WalletFingerprint before = test::Fingerprint(*w);
        const fs::path file = fs::PathFromString(w->GetDatabase().Filename());
        LeaveHotJournal(*w, vfs);
        // Blocks the node connects meanwhile: their records stay in memory only.
        Mine({}, *w);
        std::erase(m_wallets, w);
        w.reset();
        std::vector<std::string> warnings;
        EXPECT_NO_THROW(warnings = way.unload(name));
        EXPECT_EQ(Loaded(name), nullptr);
        if (way.answers) {
            ASSERT_EQ(warnings.size(), 1U);
            EXPECT_NE(warnings[0].find(fs::PathToString(file)), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("disk I/O error"), std::string::npos) << warnings[0];
        }
        vfs.Disarm();
        std::string error;
        std::shared_ptr<CWallet> again = LoadExisting(name, error);
        ASSERT_TRUE(again) << error;
        const std::vector<std::string> differences = test::FingerprintDifferences(before, test::Fingerprint(*again));
        EXPECT_TRUE(differences.empty()) << testing::PrintToString(differences);
    }
}

/** A payment to each kind of the wallet's addresses, none of them paid before, reaching the
 *  wallet while its disk stays full: it is in memory however the key pool's top-up fares, memory
 *  is what a fresh load of the file shows, and with the disk sound again the next block writes
 *  what memory held back, a payment still in the pool too, and the warning goes. */
TEST_F(WalletFaultNotifications, PaymentsThatCannotBeWrittenAreHeldAndWrittenLater)
{
    struct Row {
        const char* name;
        /** Made before the disk fills. */
        std::function<void(CWallet& w, const CTransactionRef& payment)> prepare;
        /** What the node tells the wallet while the disk is full. */
        std::function<void(CWallet& w, const CTransactionRef& payment)> step;
        /** Whether the step leaves the payment in a block. */
        bool confirmed;
    };
    const auto to_pool = [&](CWallet& w, const CTransactionRef& payment) {
        m_scripted.mempool.insert(payment->GetHash());
        m_scripted.replayed = {payment};
        w.transactionAddedToMempool(payment);
    };
    const std::vector<Row> rows{
        {"a block connected", [](CWallet&, const CTransactionRef&) {},
         [&](CWallet& w, const CTransactionRef& payment) { Mine({payment}, w); }, true},
        {"a transaction added to the pool", [](CWallet&, const CTransactionRef&) {}, to_pool, false},
        {"a transaction added to the pool, then an empty block", [](CWallet&, const CTransactionRef&) {},
         [&](CWallet& w, const CTransactionRef& payment) {
             to_pool(w, payment);
             Mine({}, w);
         },
         false},
        {"a block disconnected", [&](CWallet& w, const CTransactionRef& payment) { Mine({payment}, w); },
         [&](CWallet& w, const CTransactionRef& payment) {
             // The node puts the payment back into its pool.
             m_scripted.mempool.insert(payment->GetHash());
             Disconnect(w);
         },
         false},
    };
    test::FaultVfsScope vfs;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string{"w "} + row.name;
        std::shared_ptr<CWallet> w = Make(name);
        const CTransactionRef payment = Payment(EveryKind(name));
        row.prepare(*w, payment);
        vfs.Arm({.op = test::FaultOp::WRITE, .counted = test::FaultOp::WRITE, .nth = 1, .code = SQLITE_FULL});
        EXPECT_NO_THROW(row.step(*w, payment));
        EXPECT_TRUE(vfs.Fired());
        EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.contains(payment->GetHash().ToUint256())));
        std::vector<std::string> differences = test::FingerprintDifferences(test::WithoutRanges(test::Fingerprint(*w)),
                                                                            test::WithoutRanges(FreshLoad(*w)));
        EXPECT_TRUE(differences.empty()) << "while the disk is full: " << testing::PrintToString(differences);
        const std::vector<bilingual_str> held = w->StorageWarnings();
        if (row.confirmed) {
            ASSERT_EQ(held.size(), 1U);
            EXPECT_NE(held[0].original.find("kept in memory and written once the file can be written again"),
                      std::string::npos)
                << held[0].original;
        }

        vfs.Disarm();
        Mine({}, *w);
        EXPECT_TRUE(w->StorageWarnings().empty());
        if (row.confirmed) {
            differences = test::FingerprintDifferences(test::Fingerprint(*w), FreshLoad(*w));
        } else {
            // Only a block's records are held back; a pool that did not grow grows at the next
            // address asked for.
            differences = test::FingerprintDifferences(test::WithoutRanges(test::Fingerprint(*w)),
                                                       test::WithoutRanges(FreshLoad(*w)));
        }
        EXPECT_TRUE(differences.empty()) << "with the disk sound: " << testing::PrintToString(differences);
        if (!row.confirmed) {
            // Written too: a restart whose node lost its pool (a kill before the pool was saved)
            // has no pool to replay it from.
            m_scripted.mempool.clear();
            m_scripted.replayed.clear();
            EXPECT_TRUE(FreshLoad(*w).contains("tx " + payment->GetHash().ToString()))
                << "with the disk sound, the pool's payment is not in the file";
            continue;
        }
        // Written, not scanned again: the file resumes from the tip.
        CBlockLocator locator;
        ASSERT_TRUE(wallet::WalletBatch{w->GetDatabase()}.FetchBestBlock(locator));
        ASSERT_FALSE(locator.IsNull());
        EXPECT_EQ(locator.vHave.front(), m_scripted.active.back());
    }
}

/** A block whose payments use addresses past the pools' ranges, one of them known only once
 *  another payment of the block has grown the pool, read by a rescan or connected by the node:
 *  the block's transactions, order positions and top-ups go in one batch, which the disk refuses
 *  from its n-th write (or the first write after its n-th sync) on. The payments stay in memory,
 *  and memory is what a fresh load of the file shows, which scans the block again. With the disk
 *  sound again, the next block writes what was held back whole: the managers' next indexes and
 *  ranges and the address-book entries too, so that a load hands out no paid address again. */
TEST_F(WalletFaultNotifications, AScanWhoseBlockTheDiskRefusesPartWayIsWhatTheNextLoadFinds)
{
    test::FaultVfsScope vfs;
    for (const BlockWay& row : BlockWays()) {
        for (const test::NamedFaultPlan& plan : REFUSALS) {
            for (int nth = 1;; ++nth) {
                SCOPED_TRACE(tinyformat::format("%s, %s, n = %d", row.name, plan.name, nth));
                const std::string name = tinyformat::format("%s %s %d", row.name, plan.name, nth);
                std::shared_ptr<CWallet> w = Make(name);
                // A copy of the wallet hands out the addresses the block pays, the wallet itself
                // none.
                const std::vector<std::string> addresses =
                    HandedOutByCopy(*w, name + " copy", [&](const std::string& copy) {
                        std::vector<std::string> out;
                        for (int round = 0; round < 3; ++round) {
                            for (const std::string& address : EveryKind(copy)) out.push_back(address);
                        }
                        return out;
                    });
                // By kind, index 0 is in the ranges of one; index 1 of bech32 only once its index
                // 0 is used, index 2 once index 1 is.
                const std::vector<CTransactionRef> txs{Payment({addresses[0], addresses[1]}), Payment({addresses[3]}),
                                                       Payment({addresses[6], addresses[2]})};

                const bool fired = GiveRefused(vfs, plan, nth, row, *w, txs);
                // Refused, a top-up leaves a shorter pool than a load on a sound disk makes, and
                // an address-book entry is not shown; the addresses handed out are the same.
                const std::vector<std::string> held =
                    fired ? std::vector<std::string>{"range ", "address "} : std::vector<std::string>{};
                std::vector<std::string> differences = test::FingerprintDifferences(
                    WithoutFields(test::Fingerprint(*w), held), WithoutFields(FreshLoad(*w), held));
                EXPECT_TRUE(differences.empty()) << testing::PrintToString(differences);
                if (!fired) {
                    // Untouched, the next order position went to the file once, with the block's
                    // records.
                    wallet::WalletBatch batch{w->GetDatabase()};
                    DataStream value;
                    ASSERT_TRUE(
                        batch.GetDatabaseBatch().ReadKey(wallet::RecordPrefix(wallet::DBKeys::ORDERPOSNEXT), value));
                    int64_t next{0};
                    value >> next;
                    EXPECT_EQ(next, WITH_LOCK(w->m_wallet_mutex, return w->m_order_pos_next));
                    break;
                }
                Mine({}, *w);
                EXPECT_TRUE(w->StorageWarnings().empty());
                differences = test::FingerprintDifferences(test::Fingerprint(*w), FreshLoad(*w));
                EXPECT_TRUE(differences.empty()) << "with the disk sound: " << testing::PrintToString(differences);
                ASSERT_LT(nth, 300) << "the block was never taken untouched";
            }
        }
    }
}

/** On a pruned node, blocks whose records a full disk refused: the node keeps them from pruning
 *  until they are written or the wallet is unloaded. Pruned past all the same (the node dropped
 *  the lock past its target), the wallet reloaded either has the payment (a block the file took
 *  wrote it first) or refuses with the pruned-data text, never skips the blocks. */
TEST_F(WalletFaultNotifications, BlocksHeldBackAndThenPrunedAreNeverSkipped)
{
    struct Row {
        const char* name;
        /** Whether a block arrives once the disk is sound, before the wallet is unloaded. */
        bool block_after;
    };
    const std::vector<Row> rows{{"a block the file takes, then an unload", true}, {"an unload at once", false}};
    test::FaultVfsScope vfs;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string{"w "} + row.name;
        std::shared_ptr<CWallet> w = Make(name);
        const CTransactionRef payment = Payment(EveryKind(name));
        vfs.Arm({.op = test::FaultOp::WRITE, .counted = test::FaultOp::WRITE, .nth = 1, .code = SQLITE_FULL});
        Mine({payment}, *w);
        const int paid_height = m_scripted.Tip();
        Mine({}, *w);
        Mine({}, *w);
        const std::string lock = w->ChainClientId();
        ASSERT_TRUE(m_scripted.kept_from.contains(lock));
        EXPECT_LE(m_scripted.kept_from.at(lock), paid_height);
        vfs.Disarm();
        if (row.block_after) {
            Mine({}, *w);
            EXPECT_FALSE(m_scripted.kept_from.contains(lock));
        }
        const test::WalletFingerprint memory = test::Fingerprint(*w);
        m_scripted.pruned = true;
        for (int h = 0; h <= paid_height; ++h) m_scripted.no_data.insert(h);
        std::erase(m_wallets, w);
        wallet::RemoveWallet(m_context, w, std::nullopt);
        wallet::WaitForWalletRelease(std::move(w));
        EXPECT_FALSE(m_scripted.kept_from.contains(lock));
        std::string error;
        std::shared_ptr<CWallet> again = LoadExisting(name, error);
        if (row.block_after) {
            ASSERT_TRUE(again) << error;
            const std::vector<std::string> differences =
                test::FingerprintDifferences(memory, test::Fingerprint(*again));
            EXPECT_TRUE(differences.empty()) << testing::PrintToString(differences);
        } else {
            EXPECT_FALSE(again);
            EXPECT_NE(error.find("Prune: last wallet synchronisation goes beyond pruned data"), std::string::npos)
                << error;
        }
        m_scripted.pruned = false;
        m_scripted.no_data.clear();
    }
}

/** Two loaded wallets that look alike: the unnamed wallet and the wallet named "default
 *  wallet" show one label; a wallet whose folder was moved aside and the new wallet made in its
 *  place have databases that report one path. Each that holds back a block's records keeps a
 *  prune lock and a warning of its own, under a key no other loaded wallet has, with the label in
 *  their texts; the one whose records are then written gives up only its own, and an unload only
 *  its own. */
TEST_F(WalletFaultNotifications, WalletsThatLookAlikeKeepALockEach)
{
    struct Row {
        const char* name;
        /** Makes the two wallets, the one told of every block first. */
        std::function<std::pair<std::shared_ptr<CWallet>, std::shared_ptr<CWallet>>()> make;
    };
    const std::vector<Row> rows{
        {"one label",
         [&] {
             std::shared_ptr<CWallet> unnamed = Make("");
             std::shared_ptr<CWallet> named = Make("default wallet");
             EXPECT_EQ(unnamed->GetDisplayLabel(), named->GetDisplayLabel());
             return std::make_pair(unnamed, named);
         }},
        {"one path",
         [&] {
             std::shared_ptr<CWallet> moved = Make("t/x");
             fs::rename(m_dir.path() / "t" / "x", m_dir.path() / "t" / "y");
             // Another spelling of the path: the name "t/x" is still taken.
             std::shared_ptr<CWallet> in_place = Make("t/x/");
             EXPECT_EQ(moved->GetDatabase().Filename(), in_place->GetDatabase().Filename());
             return std::make_pair(moved, in_place);
         }},
    };
    test::FaultVfsScope vfs;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<CWallet> first;
        std::shared_ptr<CWallet> second;
        std::tie(first, second) = row.make();
        const std::string first_id = first->ChainClientId();
        const std::string second_id = second->ChainClientId();
        ASSERT_NE(first_id, second_id);
        // Both wallets are told of each block.
        const auto mine = [&](const std::vector<CTransactionRef>& txs) {
            Mine(txs, *first);
            const uint256 tip = m_scripted.active.back();
            const uint256 prev = m_scripted.active.at(m_scripted.active.size() - 2);
            interfaces::BlockInfo info{tip};
            info.prev_hash = &prev;
            info.height = m_scripted.Tip();
            info.data = &m_scripted.data.at(tip);
            info.chain_time_max = static_cast<unsigned>(BLOCK_TIME);
            second->blockConnected(ChainstateRole::NORMAL, info);
        };
        const auto address = [&](const CWallet& w) {
            return Execute(wallet::getnewaddress, "[\"\", \"bech32\"]", w.m_name).AsString();
        };
        const CTransactionRef payment = Payment({address(*first), address(*second)});
        vfs.Arm({.op = test::FaultOp::WRITE, .counted = test::FaultOp::WRITE, .nth = 1, .code = SQLITE_FULL});
        mine({payment});
        vfs.Disarm();
        for (const auto& w : {first, second}) {
            const std::string id = w->ChainClientId();
            ASSERT_TRUE(m_scripted.kept_from.contains(id)) << id;
            EXPECT_EQ(m_scripted.lock_holders.at(id), "wallet " + w->GetDisplayLabel());
            ASSERT_TRUE(m_scripted.client_warnings.contains(id)) << id;
            EXPECT_NE(m_scripted.client_warnings.at(id).find(w->GetDisplayLabel()), std::string::npos);
        }
        EXPECT_EQ(m_scripted.kept_from.size(), 2u);
        EXPECT_EQ(m_scripted.client_warnings.size(), 2u);

        // Only the second is told of the next block, which writes what it held back.
        Mine({}, *second);
        EXPECT_TRUE(second->StorageWarnings().empty());
        EXPECT_FALSE(m_scripted.kept_from.contains(second_id));
        EXPECT_FALSE(m_scripted.client_warnings.contains(second_id));
        EXPECT_TRUE(m_scripted.kept_from.contains(first_id)) << "the first wallet's lock went with the other's";
        EXPECT_TRUE(m_scripted.client_warnings.contains(first_id)) << "the first wallet's warning went too";

        for (auto& w : {first, second}) {
            std::erase(m_wallets, w);
            wallet::RemoveWallet(m_context, w, std::nullopt);
        }
        wallet::WaitForWalletRelease(std::move(first));
        wallet::WaitForWalletRelease(std::move(second));
        EXPECT_TRUE(m_scripted.kept_from.empty());
        EXPECT_TRUE(m_scripted.client_warnings.empty());
    }
}

/** A user's lock under the key a wallet's lock would take: set before the wallet loaded, under
 *  the key its data file's path gave, or taken while the wallet held none, under the key the list
 *  showed while its lock stood. The node refuses the wallet a lock under it; the wallet still
 *  keeps one of its own, under another key, with its warning, and gives it up once its records
 *  are written. */
TEST_F(WalletFaultNotifications, AUsersLockNeverLeavesAWalletWithoutItsOwn)
{
    test::FaultVfsScope vfs;
    const auto hold_back = [&](CWallet& w) {
        const CTransactionRef payment =
            Payment({Execute(wallet::getnewaddress, "[\"\", \"bech32\"]", w.m_name).AsString()});
        vfs.Arm({.op = test::FaultOp::WRITE, .counted = test::FaultOp::WRITE, .nth = 1, .code = SQLITE_FULL});
        Mine({payment}, w);
        vfs.Disarm();
        ASSERT_FALSE(w.StorageWarnings().empty());
    };
    struct Row {
        const char* name;
        /** Sets the user's lock; answers the wallet, loaded. */
        std::function<std::shared_ptr<CWallet>(std::shared_ptr<CWallet>)> take;
    };
    const std::vector<Row> rows{
        {"before the load, under the path's key",
         [&](std::shared_ptr<CWallet> w) {
             const std::string name = w->m_name;
             m_scripted.users_locks.insert("wallet " + w->GetDatabase().Filename());
             std::erase(m_wallets, w);
             wallet::RemoveWallet(m_context, w, std::nullopt);
             wallet::WaitForWalletRelease(std::move(w));
             std::string error;
             std::shared_ptr<CWallet> again = LoadExisting(name, error);
             EXPECT_TRUE(again) << error;
             return again;
         }},
        {"while the wallet held none, under its own key",
         [&](std::shared_ptr<CWallet> w) {
             hold_back(*w);
             EXPECT_TRUE(m_scripted.kept_from.contains(w->ChainClientId()));
             Mine({}, *w);
             EXPECT_TRUE(m_scripted.kept_from.empty());
             m_scripted.users_locks.insert(w->ChainClientId());
             return w;
         }},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        std::shared_ptr<CWallet> w = row.take(Make("w" + std::to_string(i)));
        ASSERT_TRUE(w);
        hold_back(*w);
        const std::string id = w->ChainClientId();
        EXPECT_FALSE(m_scripted.users_locks.contains(id)) << id;
        EXPECT_TRUE(m_scripted.kept_from.contains(id)) << "the wallet holds records back with no lock of its own";
        EXPECT_EQ(m_scripted.kept_from.size(), 1u);
        EXPECT_TRUE(m_scripted.client_warnings.contains(id));
        EXPECT_EQ(m_scripted.client_warnings.size(), 1u);
        Mine({}, *w);
        EXPECT_TRUE(m_scripted.kept_from.empty());
        EXPECT_TRUE(m_scripted.client_warnings.empty());
        std::erase(m_wallets, w);
        wallet::RemoveWallet(m_context, w, std::nullopt);
        wallet::WaitForWalletRelease(std::move(w));
        m_scripted.users_locks.clear();
    }
}

/** A node that does not prune refuses every lock. Blocks whose records the disk refuses, then a
 *  reorganisation and a lower block refused too; once written, or once the wallet is unloaded,
 *  no warning of the wallet stands among the node's. */
TEST_F(WalletFaultNotifications, ANodeThatKeepsNoBlocksIsLeftNoWarningOfAWallet)
{
    test::FaultVfsScope vfs;
    m_scripted.refuses_locks = true;
    for (const bool unload : {false, true}) {
        SCOPED_TRACE(unload ? "unloaded while they are held back" : "written");
        const std::string name = unload ? "u" : "k";
        std::shared_ptr<CWallet> w = Make(name);
        const std::string address = Execute(wallet::getnewaddress, "[\"\", \"bech32\"]", name).AsString();
        for (int i = 0; i < 3; ++i) Mine({}, *w);
        vfs.Arm({.op = test::FaultOp::WRITE, .counted = test::FaultOp::WRITE, .nth = 1, .code = SQLITE_FULL});
        Mine({Payment({address})}, *w);
        Mine({}, *w);
        for (int i = 0; i < 3; ++i) Disconnect(*w);
        Mine({Payment({address})}, *w);
        ASSERT_FALSE(w->StorageWarnings().empty());
        EXPECT_EQ(m_scripted.client_warnings.size(), 1u);
        vfs.Disarm();
        if (!unload) {
            Mine({}, *w);
            EXPECT_TRUE(w->StorageWarnings().empty());
        }
        EXPECT_TRUE(m_scripted.client_warnings.empty() || unload);
        std::erase(m_wallets, w);
        wallet::RemoveWallet(m_context, w, std::nullopt);
        wallet::WaitForWalletRelease(std::move(w));
        EXPECT_TRUE(m_scripted.client_warnings.empty()) << testing::PrintToString(m_scripted.client_warnings);
    }
    m_scripted.refuses_locks = false;
}

/** The wallet writes its best block only with a record of its own or now and then, so the file's
 *  best block may lie well below the block whose records a full disk refused. Pruned as far as
 *  the wallet's lock lets the node, with the disk still full when the wallet is unloaded, the
 *  next load still finds every block it scans and has the payment. */
TEST_F(WalletFaultNotifications, TheLockKeepsTheBlocksTheNextLoadScans)
{
    test::FaultVfsScope vfs;
    std::shared_ptr<CWallet> w = Make("w");
    const CTransactionRef payment = Payment(EveryKind("w"));
    for (int i = 0; i < 5; ++i) Mine({}, *w);
    vfs.Arm({.op = test::FaultOp::WRITE, .counted = test::FaultOp::WRITE, .nth = 1, .code = SQLITE_FULL});
    Mine({payment}, *w);
    Mine({}, *w);
    const std::string lock = w->ChainClientId();
    ASSERT_TRUE(m_scripted.kept_from.contains(lock));
    m_scripted.pruned = true;
    for (int h = 0; h < m_scripted.kept_from.at(lock); ++h) m_scripted.no_data.insert(h);
    const test::WalletFingerprint memory = test::Fingerprint(*w);
    std::erase(m_wallets, w);
    wallet::RemoveWallet(m_context, w, std::nullopt);
    wallet::WaitForWalletRelease(std::move(w));
    vfs.Disarm();
    std::string error;
    std::shared_ptr<CWallet> again = LoadExisting("w", error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(WITH_LOCK(again->m_wallet_mutex, return again->FindWalletTx(payment->GetHash()) != nullptr));
    // The load tops up the pools the full disk left short.
    const std::vector<std::string> differences =
        test::FingerprintDifferences(test::WithoutRanges(memory), test::WithoutRanges(test::Fingerprint(*again)));
    EXPECT_TRUE(differences.empty()) << testing::PrintToString(differences);
    m_scripted.pruned = false;
    m_scripted.no_data.clear();
}

/** A legacy wallet's block, read by a rescan or connected by the node, paying the second key of
 *  the receive pool and the second of the change pool, while the disk refuses it from its n-th
 *  write (or the first write after its n-th sync) on. Marking a key used takes the keys before it
 *  out of the pool too, and tops the pool up: new keys along the HD chain; a key of a retired
 *  chain derives that chain's keys beyond it. The payments are in memory whatever those writes
 *  do, memory hands out none of the four keys and is what a fresh load shows; with the disk
 *  sound again, the next block writes the pool as memory holds it, so that memory and a load
 *  agree on every pool, chain and key, and neither hands out a key the copy gave out before the
 *  block. */
TEST_F(WalletFaultNotifications, ALegacyPoolThatABlockPaysIsWrittenAsMemoryHoldsIt)
{
    // A pool of three keys a side: the paid keys are not the first.
    g_args.ForceSetValue("-keypool", "3");
    const auto hand_out = [&](const std::string& wallet_name, int each) {
        std::vector<std::string> out;
        for (int i = 0; i < each; ++i) {
            out.push_back(Execute(wallet::getnewaddress, "[\"\", \"bech32\"]", wallet_name).AsString());
        }
        for (int i = 0; i < each; ++i) {
            out.push_back(Execute(wallet::getrawchangeaddress, "[\"bech32\"]", wallet_name).AsString());
        }
        return out;
    };
    const auto none_of = [](const std::vector<std::string>& handed, const std::vector<std::string>& paid) {
        for (const std::string& address : handed) {
            EXPECT_EQ(std::find(paid.begin(), paid.end(), address), paid.end()) << address << " handed out again";
        }
    };
    struct Chain {
        const char* name;
        /** Run on the wallet once the copy has handed the keys out, before the block. */
        std::function<void(const std::string& name)> prepare;
    };
    const Chain chains[]{
        {"the active chain", [](const std::string&) {}},
        // A new seed retires the chain of the paid keys and takes them out of the pool.
        {"a retired chain", [&](const std::string& name) { Execute(wallet::sethdseed, "[]", name); }},
    };
    test::FaultVfsScope vfs;
    for (const Chain& chain : chains) {
        for (const BlockWay& row : BlockWays()) {
            for (const test::NamedFaultPlan& plan : REFUSALS) {
                for (int nth = 1;; ++nth) {
                    SCOPED_TRACE(tinyformat::format("%s, %s, %s, n = %d", chain.name, row.name, plan.name, nth));
                    const std::string name =
                        tinyformat::format("legacy %s %s %s %d", chain.name, row.name, plan.name, nth);
                    std::shared_ptr<CWallet> w = MakeLegacy(name);
                    ASSERT_TRUE(w);
                    // Two receive keys, then two change keys, of the pool the wallet itself has.
                    const std::vector<std::string> before =
                        HandedOutByCopy(*w, name + " copy", [&](const std::string& copy) { return hand_out(copy, 2); });
                    ASSERT_EQ(before.size(), 4U);
                    chain.prepare(name);
                    const std::vector<CTransactionRef> txs{Payment({KeyHashForm(before[1])}),
                                                           Payment({KeyHashForm(before[3])})};

                    const bool fired = GiveRefused(vfs, plan, nth, row, *w, txs);
                    {
                        LOCK(w->m_wallet_mutex);
                        const std::map<CScript, int64_t> pool = w->LegacyKeyManager()->PoolScripts();
                        for (const std::string& address : before) {
                            EXPECT_FALSE(pool.contains(ScriptForDestination(AddressToDestination(address))))
                                << address << " is still in the pool";
                        }
                    }
                    // Refused, a top-up leaves a shorter pool (fewer keys, a lower chain counter) than
                    // a load on a sound disk makes, and an address-book entry is not shown.
                    const std::vector<std::string> held =
                        fired ? std::vector<std::string>{"legacy ", "address "} : std::vector<std::string>{};
                    std::vector<std::string> differences = test::FingerprintDifferences(
                        WithoutFields(test::Fingerprint(*w), held), WithoutFields(FreshLoad(*w), held));
                    EXPECT_TRUE(differences.empty()) << "while refused: " << testing::PrintToString(differences);
                    if (!fired) break;

                    Mine({}, *w);
                    EXPECT_TRUE(w->StorageWarnings().empty());
                    differences = test::FingerprintDifferences(test::Fingerprint(*w), FreshLoad(*w));
                    EXPECT_TRUE(differences.empty()) << "with the disk sound: " << testing::PrintToString(differences);
                    // More keys than a pool holds, from a restart and from memory.
                    none_of(HandedOutByCopy(*w, name + " again",
                                            [&](const std::string& copy) { return hand_out(copy, 4); }),
                            before);
                    std::vector<std::string> handed;
                    EXPECT_NO_THROW(handed = hand_out(name, 4));
                    none_of(handed, before);
                    ASSERT_LT(nth, 300) << "the block was never taken untouched";
                }
            }
        }
    }
}

/** A block paying a key of a locked legacy wallet's pool: without the passphrase the pool is not
 *  topped up, and the block's records are written all the same. */
TEST_F(WalletFaultNotifications, ABlockPayingALockedLegacyPoolIsWritten)
{
    g_args.ForceSetValue("-keypool", "3");
    const std::string name = "locked legacy";
    std::shared_ptr<CWallet> w = MakeLegacy(name);
    ASSERT_TRUE(w);
    Execute(wallet::encryptwallet, "[\"first words\"]", name);
    ASSERT_TRUE(w->IsWalletLocked());
    const std::vector<std::string> before = HandedOutByCopy(*w, name + " copy", [&](const std::string& copy) {
        std::vector<std::string> out;
        for (int i = 0; i < 2; ++i) {
            out.push_back(Execute(wallet::getnewaddress, "[\"\", \"bech32\"]", copy).AsString());
        }
        return out;
    });
    ASSERT_EQ(before.size(), 2U);
    Mine({Payment({KeyHashForm(before[1])})}, *w);
    EXPECT_TRUE(w->StorageWarnings().empty());
    CBlockLocator locator;
    ASSERT_TRUE(wallet::WalletBatch{w->GetDatabase()}.FetchBestBlock(locator));
    ASSERT_FALSE(locator.IsNull());
    EXPECT_EQ(locator.vHave.front(), m_scripted.active.back());
    const std::vector<std::string> differences = test::FingerprintDifferences(test::Fingerprint(*w), FreshLoad(*w));
    EXPECT_TRUE(differences.empty()) << testing::PrintToString(differences);
}

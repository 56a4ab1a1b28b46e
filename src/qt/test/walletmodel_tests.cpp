// The wallet model: the balance poll reads only when the tip moved or the wallet reported a
// change, retries after a busy wallet lock and signals only real changes; the encryption state
// and the unlock guard; notifications from wallet threads reach the interface thread, those raised
// on the interface thread run their slots with no lock of the model held, and deleting the model
// while a wallet thread raises them touches no freed memory; every address
// table the model made keeps following the address book.

#include <qt/addresstablemodel.h>
#include <qt/test/guitests.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <util/sync.h>
#include <wallet/coincontrol.h>

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

uint256 ModelTip(unsigned char n)
{
    uint256 tip;
    tip.data()[0] = n;
    return tip;
}

} // namespace

class WalletModelTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void pollsOnlyWhenSomethingMayHaveChanged()
    {
        WalletModelFixture f{ModelTip(1)};
        WalletModel& model{f.Open()};
        QSignalSpy balances{&model, &WalletModel::balanceChanged};

        f.wallet->m_balances.trusted = 500;
        f.wallet->m_last_block = ModelTip(1);
        f.wallet->m_busy = true;
        model.pollBalanceChanged();
        QCOMPARE(f.wallet->m_balance_reads, 0);
        QCOMPARE(balances.size(), 0);

        f.wallet->m_busy = false;
        model.pollBalanceChanged();
        QCOMPARE(balances.size(), 1);
        QCOMPARE(model.cachedBalances().trusted, CAmount{500});

        // Same tip, no change reported: no read at all.
        model.pollBalanceChanged();
        QCOMPARE(f.wallet->m_balance_reads, 1);

        // A reported change forces one read even on the same tip.
        f.wallet->m_balances.untrusted_pending = 7;
        QTest::ignoreMessage(QtWarningMsg, "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet");
        f.wallet->m_tx_changed(uint256{}, CT_NEW);
        DeliverPosted();
        model.pollBalanceChanged();
        QCOMPARE(balances.size(), 2);
        model.pollBalanceChanged();
        QCOMPARE(f.wallet->m_balance_reads, 2);

        // A change only in the watch-only flag is no change.
        f.wallet->m_balances.has_watch_only = true;
        model.updateTransaction();
        model.pollBalanceChanged();
        QCOMPARE(balances.size(), 2);
        QVERIFY(!model.cachedBalances().has_watch_only);
    }

    void withoutClientModelNothingIsPolled()
    {
        WalletModelFixture f;
        WalletModel& model{f.Open()};
        model.attachClientModel(nullptr);
        QVERIFY(model.lastBlockHash().IsNull());
        model.pollBalanceChanged();
        QCOMPARE(f.wallet->m_balance_reads, 0);
    }

    void reportsEncryptionAndRelocksThroughTheGuard()
    {
        WalletModelFixture f;
        WalletModel& model{f.Open()};
        QSignalSpy changed{&model, &WalletModel::encryptionStatusChanged};
        QCOMPARE(model.encryptionStatus(), WalletModel::NotEncrypted);
        QVERIFY(model.encryptWalletWith(SecureString{"pass"}));
        QCOMPARE(model.encryptionStatus(), WalletModel::EncryptedLocked);
        f.wallet->m_status();
        f.wallet->m_status();
        DeliverPosted();
        QCOMPARE(changed.size(), 1);

        // The user unlocks when asked; the guard locks again when it goes.
        int asked{0};
        connect(&model, &WalletModel::requireUnlock, this, [&] {
            ++asked;
            QVERIFY(model.setWalletLocked(false, SecureString{"pass"}));
        });
        {
            const WalletModel::UnlockGuard guard{model.beginUnlock()};
            QVERIFY(guard.isValid());
            QCOMPARE(model.encryptionStatus(), WalletModel::EncryptedUnlocked);
        }
        QCOMPARE(asked, 1);
        QCOMPARE(model.encryptionStatus(), WalletModel::EncryptedLocked);

        // Already unlocked: no question and no relock.
        QVERIFY(model.setWalletLocked(false, SecureString{"pass"}));
        {
            const WalletModel::UnlockGuard guard{model.beginUnlock()};
            QVERIFY(guard.isValid());
        }
        QCOMPARE(asked, 1);
        QCOMPARE(model.encryptionStatus(), WalletModel::EncryptedUnlocked);

        // A wrong passphrase: invalid, and never relocks.
        QVERIFY(model.setWalletLocked(true));
        disconnect(&model, &WalletModel::requireUnlock, this, nullptr);
        connect(&model, &WalletModel::requireUnlock, this,
                [&] { QVERIFY(!model.setWalletLocked(false, SecureString{"wrong"})); });
        const int relocks{f.wallet->m_relocks};
        {
            const WalletModel::UnlockGuard guard{model.beginUnlock()};
            QVERIFY(!guard.isValid());
        }
        QCOMPARE(f.wallet->m_relocks, relocks);

        const util::Result<bool> replaced{model.replacePassphrase(SecureString{"pass"}, SecureString{"new"})};
        QVERIFY(replaced && *replaced);
        QCOMPARE(f.wallet->m_relocks, relocks + 1);

        f.wallet->m_encrypted = false;
        f.wallet->m_private_keys_disabled = true;
        QCOMPARE(model.encryptionStatus(), WalletModel::NoPrivateKeys);
    }

    void spendableBalanceAndHelpers()
    {
        WalletModelFixture f{ModelTip(1)};
        f.wallet->m_balances = {.trusted = 100, .has_watch_only = true, .watch_only_trusted = 40};
        f.wallet->m_last_block = ModelTip(1);
        f.wallet->m_used_addresses = {"used"};
        WalletModel& model{f.Open()};
        model.pollBalanceChanged();
        QCOMPARE(model.spendableBalance(), CAmount{100});
        f.wallet->m_private_keys_disabled = true;
        QCOMPARE(model.spendableBalance(), CAmount{140});

        VorlaneAddressUnusedInWalletValidator validator{model};
        QString text{"used"};
        int pos{0};
        QCOMPARE(validator.validate(text, pos), QValidator::Invalid);
        text = "not an address";
        QCOMPARE(validator.validate(text, pos), QValidator::Acceptable);

        QVERIFY(!model.multipleWalletsLoaded());
        f.node.loader().m_wallet_count = 2;
        QVERIFY(model.multipleWalletsLoaded());
        QCOMPARE(model.walletName(), QString("fake"));
    }

    void notificationsReachTheInterfaceThread()
    {
        WalletModelFixture f;
        WalletModel& model{f.Open()};
        QSignalSpy unload{&model, &WalletModel::unload};
        QSignalSpy progress{&model, &WalletModel::showProgress};
        QSignalSpy watch{&model, &WalletModel::notifyWatchonlyChanged};
        QSignalSpy addresses{&model, &WalletModel::canGetAddressesChanged};
        std::thread{[&] {
            f.wallet->m_unload();
            f.wallet->m_progress("Rescanning...", 30);
            f.wallet->m_watch_only_changed(true);
            f.wallet->m_can_get_addresses();
        }}.join();
        QCOMPARE(unload.size(), 0);
        DeliverPosted();
        QCOMPARE(unload.size(), 1);
        QCOMPARE(progress.size(), 1);
        QCOMPARE(progress.first().at(1).toInt(), 30);
        QCOMPARE(watch.size(), 1);
        QCOMPARE(addresses.size(), 1);
    }

    /** A wallet thread raises notifications with a lock of the wallet held; on the interface
     *  thread the same notifications run their slots at once, and a slot may take that lock. No
     *  lock of the model's may be held around those slots, or it is ordered after the wallet's
     *  lock on one thread and before it on the other. Each notification the interface thread
     *  gets at once, and the order check, stay quiet. */
    void slotsRunAtOnceOutsideTheModelsLocks()
    {
        QStringList reports;
        SetLockOrderFailureHandler([&](const std::string& report) { reports << QString::fromStdString(report); });
        {
            WalletModelFixture f;
            WalletModel& model{f.Open()};
            RecursiveMutex wallet_lock;
            int at_once{0};
            const auto take_the_lock = [&] {
                LOCK(wallet_lock);
                ++at_once;
            };
            connect(&model, &WalletModel::canGetAddressesChanged, this, take_the_lock);
            connect(model.addressTableModel(), &QAbstractItemModel::rowsInserted, this, take_the_lock);
            std::thread{[&] {
                LOCK(wallet_lock);
                f.wallet->m_can_get_addresses();
                f.wallet->setAddressBookEntry(PKHash{uint160{}}, "thread", wallet::AddressPurpose::SEND);
            }}.join();
            DeliverPosted();
            QCOMPARE(at_once, 2);
            uint160 other;
            other.data()[0] = 3;
            f.wallet->m_can_get_addresses();
            f.wallet->setAddressBookEntry(PKHash{other}, "here", wallet::AddressPurpose::SEND);
            QCOMPARE(at_once, 4);
        }
        SetLockOrderFailureHandler({});
        QCOMPARE(reports, QStringList{});
    }

    void deletingWhileAWalletThreadNotifiesIsSafe()
    {
        for (int round = 0; round < 20; ++round) {
            WalletModelFixture f;
            // Changes of things the tables hold, so the flood itself warns of nothing.
            const CTxDestination listed{PKHash{uint160{}}};
            f.wallet->m_addresses.emplace_back(listed, wallet::ISMINE_NO, wallet::AddressPurpose::SEND, "x");
            CMutableTransaction mtx;
            mtx.vout.emplace_back(1'000, ScriptForDestination(listed));
            interfaces::WalletTx wtx;
            wtx.tx = MakeTransactionRef(mtx);
            wtx.output_mine = {wallet::ISMINE_SPENDABLE};
            wtx.output_is_change = {false};
            wtx.output_destination = {listed};
            wtx.output_destination_mine = {wallet::ISMINE_SPENDABLE};
            const uint256 txid{wtx.tx->GetHash().ToUint256()};
            f.wallet->m_txs[txid] = wtx;
            f.Open();
            std::atomic<bool> stop{false};
            const auto signals{f.wallet->m_signals};
            std::thread raiser{[&] {
                while (!stop) {
                    signals->tx_changed(txid, CT_UPDATED);
                    signals->status();
                    signals->book(listed, "x", false, wallet::AddressPurpose::SEND, CT_UPDATED);
                    signals->progress("", 50);
                }
            }};
            QTest::qWait(1);
            f.model.reset();
            stop = true;
            raiser.join();
            DeliverPosted();
        }
    }

    void everyAddressTableFollowsTheBook()
    {
        WalletModelFixture f;
        const CTxDestination key_hash{PKHash{uint160{}}};
        uint160 other;
        other.data()[0] = 5;
        const CTxDestination witness{WitnessV0KeyHash{other}};
        f.wallet->m_addresses.emplace_back(key_hash, wallet::ISMINE_NO, wallet::AddressPurpose::SEND, "a");
        f.wallet->m_addresses.emplace_back(witness, wallet::ISMINE_NO, wallet::AddressPurpose::SEND, "b");
        WalletModel& model{f.Open()};
        AddressTableModel* full{model.addressTableModel()};
        AddressTableModel* restricted{model.rebuildAddressTableModel(/*pk_hash_only=*/true)};
        QVERIFY(restricted != full);
        QCOMPARE(model.addressTableModel(), full);
        QCOMPARE(full->rowCount(), 2);
        QCOMPARE(restricted->rowCount(), 1);

        uint160 third;
        third.data()[0] = 9;
        f.wallet->setAddressBookEntry(PKHash{third}, "c", wallet::AddressPurpose::SEND);
        DeliverPosted();
        QCOMPARE(full->rowCount(), 3);
        QCOMPARE(restricted->rowCount(), 2);
    }
};

GUI_TEST_CLASS(WalletModelTests)
#include "walletmodel_tests.moc"

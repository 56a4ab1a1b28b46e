// Pictures of a wallet view's four pages to check by eye, asserting nothing: the overview with
// balances and recent transactions, the history with payments received, sent and mined, the
// receive page and the send page with an address put in; and the wallet frame without a wallet
// under a node warning. They sit over a fake regtest wallet, since the program shows them only
// once a wallet is loaded. Announced as "SHOT <name>" and, with HALMIRET_SHOTS_DIR set, grabbed
// into that folder (the offscreen platform too). Not a CTest entry: run it by name
// (test/gui/screenshots --wallet-view does).

#include <qt/clientmodel.h>
#include <qt/platformstyle.h>
#include <qt/test/guitests.h>
#include <qt/test/shots.h>
#include <qt/test/viewwallet.h>
#include <qt/test/wallettxfixture.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <QTest>

#include <memory>

using namespace walletfixture;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;

class WalletViewShots : public QObject
{
    Q_OBJECT

    std::unique_ptr<const PlatformStyle> m_style;

    static void Add(ViewWallet& wallet, const interfaces::WalletTx& wtx, int depth)
    {
        wallet.m_txs[TxidOf(wtx)] = wtx;
        wallet.m_statuses[TxidOf(wtx)] = Status(depth);
    }

private Q_SLOTS:
    void initTestCase()
    {
        ChooseChainParams(ChainType::REGTEST);
        m_style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
    }

    void pages()
    {
        ViewFixture f;
        uint256 tip;
        tip.data()[0] = 1;
        f.node.m_tip = tip;
        f.wallet->m_last_block = tip;
        f.wallet->m_name = "savings";
        f.wallet->m_balances.trusted = 42 * COIN + 12'345'678;
        f.wallet->m_balances.untrusted_pending = 150'000'000;
        f.wallet->m_balances.immature = 50 * COIN;
        f.wallet->m_addresses.emplace_back(Dest(1), ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "salary");
        f.wallet->m_addresses.emplace_back(Dest(4), ISMINE_NO, wallet::AddressPurpose::SEND, "landlord");
        for (uint32_t i = 0; i < 12; ++i) {
            const int64_t time = 1'765'000'000 + int64_t(i) * 86'400;
            interfaces::WalletTx wtx;
            if (i % 4 == 0) {
                wtx = MakeTx({}, {{50 * COIN, ISMINE_SPENDABLE, false, Dest(7), ISMINE_SPENDABLE}}, 0, true, i, time);
            } else if (i % 4 == 3) {
                wtx = MakeTx({ISMINE_SPENDABLE},
                             {{(3 + i) * COIN / 2, ISMINE_NO, false, Dest(4)}, {COIN, ISMINE_SPENDABLE, true, Dest(8), ISMINE_SPENDABLE}},
                             (5 + i) * COIN / 2 + 10'000, false, i, time);
            } else {
                wtx = MakeTx({ISMINE_NO}, {{(i + 1) * COIN / 4, ISMINE_SPENDABLE, false, Dest(1), ISMINE_SPENDABLE}}, 0, false, i, time);
            }
            Add(*f.wallet, wtx, i == 11 ? 0 : 120 - int(i) * 10);
        }
        WalletView view(&f.Open(), m_style.get(), nullptr);
        view.attachClientModel(f.client.get());
        view.setOutOfSyncWarningVisible(false);
        view.resize(960, 620);
        f.model->pollBalanceChanged();

        view.gotoOverviewPage();
        AnnounceShot(view, "wallet_overview");
        view.gotoSendCoinsPage(QString::fromStdString(DestinationToAddress(Dest(4))));
        AnnounceShot(view, "wallet_send");
        view.gotoReceiveCoinsPage();
        AnnounceShot(view, "wallet_receive");
        view.gotoHistoryPage();
        AnnounceShot(view, "wallet_history");
        view.attachClientModel(nullptr);
    }

    void frameWithoutWallet()
    {
        ViewFixture f;
        WalletFrame frame(m_style.get(), nullptr);
        frame.attachClientModel(f.client.get());
        Q_EMIT f.client->alertsChanged(QStringLiteral("Warning: unknown new rules activated (versionbit 28)"));
        frame.resize(960, 620);
        AnnounceShot(frame, "wallet_frame_empty");
        frame.attachClientModel(nullptr);
    }
};

GUI_SHOT_CLASS(WalletViewShots)
#include "walletview_shots_tests.moc"

#ifndef HALMIRET_QT_TEST_WALLETMODELFIXTURE_H
#define HALMIRET_QT_TEST_WALLETMODELFIXTURE_H

// A wallet model over a FakeWallet and a FakeNode, for the tests of the model and its tables.
// The test fills the fake wallet first (through `wallet` before Open), then opens the model.

#include <qt/clientmodel.h>
#include <qt/test/fakenode.h>
#include <qt/test/fakewallet.h>
#include <qt/walletmodel.h>

#include <QCoreApplication>

#include <memory>

struct WalletModelFixture {
    FakeNode node;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<FakeWallet> owned{std::make_unique<FakeWallet>()};
    FakeWallet* wallet{owned.get()};
    std::unique_ptr<WalletModel> model;

    explicit WalletModelFixture(const uint256& tip = uint256{}, OptionsModel* options = nullptr)
    {
        node.m_tip = tip;
        client = std::make_unique<ClientModel>(node, options, nullptr);
    }
    ~WalletModelFixture()
    {
        model.reset();
        client.reset();
    }

    WalletModel& Open()
    {
        model = std::make_unique<WalletModel>(std::move(owned), *client, nullptr);
        return *model;
    }
};

/** Runs what was posted to the interface thread. */
inline void DeliverPosted()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

#endif

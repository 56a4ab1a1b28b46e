#ifndef HALMIRET_QT_WALLETCONTROLLER_H
#define HALMIRET_QT_WALLETCONTROLLER_H

// The interface's only owner of wallet models: one WalletModel per wallet the node has loaded
// and the interface shows, made when the wallet is loaded (walletAdded) and removed, announced
// (walletRemoved) and deleted when it is unloaded. It asks before closing one wallet or all of
// them, lists the wallet directory with the open wallets marked, and owns the worker thread
// "qt-walletctrl" on which the activities (walletcontrolleractivity.h) do their slow work.
//
// Threads: the controller and every model it lists live on the interface thread. Only
// getOrCreateWallet may be called elsewhere; it waits for the interface thread to adopt a new
// model, never while holding the list's lock. The node announces a wallet it loaded itself
// (for instance through RPC) from inside the loader, with the wallet context's lock held; the
// interface thread takes that lock too (every listing of the loaded wallets), so the
// announcement is only queued here and the model is made later on the interface thread. Only
// the activities, which call after the loader has returned, wait. The signals are raised on the
// interface thread and never under the lock, so their receivers may call back.

#include <qt/sendcoinsrecipient.h>
#include <util/sync.h>

#include <QByteArray>
#include <QObject>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ClientModel;
class PlatformStyle;
class QThread;
class QWidget;
class WalletModel;
namespace interfaces {
class Handler;
class Node;
class Wallet;
} // namespace interfaces

class WalletController : public QObject
{
    Q_OBJECT

public:
    /** Interface thread. Starts the worker thread and registers for the node's wallet loads;
     *  wallets the node loaded before are adopted by the start-up load activity. */
    WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent);
    /** Lets the node's load callback go, then stops the worker thread, waiting for the work
     *  still running (work that is handing a model to this thread at that moment cannot
     *  finish: destroy the controller only once no activity is busy); the models still listed
     *  and live activities die as children. */
    ~WalletController() override;

    /** Any thread; takes the wallet interface. The listed model of the same wallet name when
     *  there is one (the given interface is dropped, nothing is announced), else a new model,
     *  adopted on the interface thread, listed, polling its balances and announced with
     *  walletAdded. Off the interface thread it waits for that thread, never holding the
     *  lock; when the controller is destroyed meanwhile, the new model is deleted and null
     *  returned. */
    WalletModel* getOrCreateWallet(std::unique_ptr<interfaces::Wallet> wallet);

    /** The wallet directory's entries by name: whether a model of that name is open, and the
     *  database format the listing reports ("bdb" is a legacy wallet). Open wallets the
     *  directory does not list are not added. */
    std::map<std::string, std::pair<bool, std::string>> listWalletDir() const;

    /** Interface thread. Asks, then unloads the wallet; the model goes when its unload arrives. */
    void closeWallet(WalletModel* wallet_model, QWidget* parent = nullptr);
    /** Interface thread. Asks, then unloads every listed wallet. */
    void closeAllWallets(QWidget* parent = nullptr);

Q_SIGNALS:
    void walletAdded(WalletModel* wallet_model);
    /** Raised after the model left the list, just before it is deleted. */
    void walletRemoved(WalletModel* wallet_model);
    /** Relays any listed model's coinsSent unchanged. */
    void coinsSent(WalletModel* wallet_model, SendCoinsRecipient recipient, QByteArray transaction);

private:
    struct AnnouncedWallet;
    /** getOrCreateWallet; `announced` (the node's announcement) when it comes queued. */
    WalletModel* makeAndAdopt(std::unique_ptr<interfaces::Wallet> wallet, AnnouncedWallet* announced);
    /** Interface thread: lists a model made for getOrCreateWallet, unless a model of its name
     *  got there first (then the new one is deleted and that one returned) or the announced
     *  wallet was unloaded meanwhile (then it is deleted and null returned). */
    WalletModel* adoptWallet(WalletModel* wallet_model, AnnouncedWallet* announced);
    /** Interface thread: the model's unload, at once unless a dialog other than a progress
     *  dialog is application-modal. */
    void handleUnload(WalletModel* wallet_model);
    /** Interface thread. */
    void removeAndDeleteWallet(WalletModel* wallet_model);

    QThread* const m_activity_thread;
    QObject* const m_activity_worker;
    ClientModel& m_client_model;
    interfaces::Node& m_node;
    const PlatformStyle* const m_platform_style;
    /** Guards m_wallets. Never held while waiting for another thread or raising a signal. A
     *  standard mutex, so the lock-order check and the race detector see it. */
    mutable Mutex m_mutex;
    std::vector<WalletModel*> m_wallets GUARDED_BY(m_mutex);
    std::unique_ptr<interfaces::Handler> m_handler_load_wallet;

    friend class WalletControllerActivity;
};

#endif

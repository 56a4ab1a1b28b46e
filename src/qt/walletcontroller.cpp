#include <qt/walletcontroller.h>

#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>

#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <util/check.h>
#include <util/threadnames.h>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>

namespace {

/** The listed model whose wallet is named `name`, byte for byte; the caller holds the lock. */
WalletModel* FindByName(const std::vector<WalletModel*>& wallets, const std::string& name)
{
    for (WalletModel* wallet_model : wallets) {
        if (wallet_model->wallet().walletName() == name) return wallet_model;
    }
    return nullptr;
}

} // namespace

/** A wallet the node announced, on its way to the interface thread. It may be unloaded again
 *  before it gets there, and a model made after that would never hear of it: the watch,
 *  registered within the announcement, tells the adoption. The watch goes first (members go in
 *  reverse order), as the wallet must have no unload subscriber left when it is destroyed. */
struct WalletController::AnnouncedWallet {
    std::unique_ptr<interfaces::Wallet> wallet;
    /** Shared with the watch, whose call may still run on another thread as it is dropped. */
    std::shared_ptr<std::atomic<bool>> unloaded{std::make_shared<std::atomic<bool>>(false)};
    std::unique_ptr<interfaces::Handler> watch;
};

WalletController::WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent)
    : QObject{parent},
      m_activity_thread{new QThread(this)},
      m_activity_worker{new QObject},
      m_client_model{client_model},
      m_node{client_model.node()},
      m_platform_style{platform_style}
{
    // The node calls back from inside the loader with the wallet context's lock held, and the
    // interface thread takes that lock for every listing of the loaded wallets: waiting for the
    // interface thread here could deadlock, so the wallet is only queued to it. The shared
    // pointer lets the queued call be copied; a call dropped with the controller frees it.
    m_handler_load_wallet = m_node.walletLoader().handleLoadWallet([this](std::unique_ptr<interfaces::Wallet> wallet) {
        auto announced{std::make_shared<AnnouncedWallet>()};
        announced->watch = wallet->handleUnload([unloaded = announced->unloaded] { *unloaded = true; });
        announced->wallet = std::move(wallet);
        QMetaObject::invokeMethod(this, [this, announced] { makeAndAdopt(std::move(announced->wallet), announced.get()); },
                                  Qt::QueuedConnection);
    });

    m_activity_worker->moveToThread(m_activity_thread);
    m_activity_thread->start();
    QTimer::singleShot(0, m_activity_worker, [] { util::RenameThread("qt-walletctrl"); });
}

WalletController::~WalletController()
{
    // The node's callback goes first: it posts to this object, which must not be dying while
    // another thread posts. Dropping it waits for an announcement in progress, which only
    // posts, so it cannot wait on this thread.
    m_handler_load_wallet.reset();
    m_activity_thread->quit();
    // An activity may be waiting for this thread to adopt a wallet (a shutdown soon after the
    // start-up load began). Dropping its queued call releases it, and that wallet is not
    // adopted; waiting for the worker alone would never end.
    while (!m_activity_thread->wait(10)) QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    delete m_activity_worker;
}

WalletModel* WalletController::getOrCreateWallet(std::unique_ptr<interfaces::Wallet> wallet)
{
    return makeAndAdopt(std::move(wallet), nullptr);
}

WalletModel* WalletController::makeAndAdopt(std::unique_ptr<interfaces::Wallet> wallet, AnnouncedWallet* announced)
{
    const std::string name{wallet->walletName()};
    {
        LOCK(m_mutex);
        if (WalletModel* listed = FindByName(m_wallets, name)) {
            if (announced) announced->watch.reset();
            return listed;
        }
    }

    // Made on the calling thread, so an activity builds the model's tables off the interface
    // thread; then handed to the interface thread, waiting for it without the lock held.
    auto* wallet_model = new WalletModel(std::move(wallet), m_client_model, m_platform_style, nullptr);
    wallet_model->moveToThread(thread());
    WalletModel* result{nullptr};
    bool adopted{false};
    const auto adopt = [&] {
        adopted = true;
        result = adoptWallet(wallet_model, announced);
    };
    QMetaObject::invokeMethod(this, adopt, GUIUtil::GuiThreadConnectionType(this));
    // A controller being destroyed drops the queued call without running it: the model never
    // reached the interface thread, nothing else knows of it, and it goes here with its wallet.
    if (!adopted) delete wallet_model;
    return result;
}

WalletModel* WalletController::adoptWallet(WalletModel* wallet_model, AnnouncedWallet* announced)
{
    if (announced) {
        // Read after the model subscribed: a later unload reaches the model itself.
        const bool unloaded{*announced->unloaded};
        announced->watch.reset();
        if (unloaded) {
            delete wallet_model;
            return nullptr;
        }
    }
    WalletModel* listed;
    {
        LOCK(m_mutex);
        // Another thread may have listed the same wallet while this one waited.
        listed = FindByName(m_wallets, wallet_model->wallet().walletName());
        if (!listed) {
            wallet_model->setParent(this);
            m_wallets.push_back(wallet_model);
        }
    }
    if (listed) {
        delete wallet_model;
        return listed;
    }

    // On the interface thread, so these run at once, and no unload can be handled before
    // walletAdded has reached its receivers. The lock is not held: a receiver may list the
    // wallet directory.
    const bool called{QMetaObject::invokeMethod(wallet_model, "startPollBalance", Qt::AutoConnection)};
    Assert(called);
    connect(wallet_model, &WalletModel::unload, this, [this, wallet_model] { handleUnload(wallet_model); }, Qt::QueuedConnection);
    connect(wallet_model, &WalletModel::coinsSent, this, &WalletController::coinsSent);
    Q_EMIT walletAdded(wallet_model);
    return wallet_model;
}

void WalletController::handleUnload(WalletModel* wallet_model)
{
    QWidget* modal{QApplication::activeModalWidget()};
    if (!modal || qobject_cast<QProgressDialog*>(modal)) {
        removeAndDeleteWallet(wallet_model);
        return;
    }
    // Deleting the model under an open dialog could pull a page from under it; wait until no
    // modal window is left. The connection ends with the model.
    connect(qApp, &QGuiApplication::focusWindowChanged, wallet_model, [this, wallet_model] {
        if (!QApplication::activeModalWidget()) removeAndDeleteWallet(wallet_model);
    }, Qt::QueuedConnection);
}

void WalletController::removeAndDeleteWallet(WalletModel* wallet_model)
{
    {
        LOCK(m_mutex);
        const auto it{std::find(m_wallets.begin(), m_wallets.end(), wallet_model)};
        // Already gone (a second removal of one model): nothing to announce or delete.
        if (it == m_wallets.end()) return;
        m_wallets.erase(it);
    }
    Q_EMIT walletRemoved(wallet_model);
    delete wallet_model;
}

std::map<std::string, std::pair<bool, std::string>> WalletController::listWalletDir() const
{
    LOCK(m_mutex);
    std::map<std::string, std::pair<bool, std::string>> wallets;
    for (auto& [name, format] : m_node.walletLoader().listWalletDir()) {
        wallets[name] = {false, format};
    }
    for (WalletModel* wallet_model : m_wallets) {
        const auto it{wallets.find(wallet_model->wallet().walletName())};
        if (it != wallets.end()) it->second.first = true;
    }
    return wallets;
}

void WalletController::closeWallet(WalletModel* wallet_model, QWidget* parent)
{
    QMessageBox box(parent);
    box.setWindowTitle(tr("Close wallet"));
    box.setText(tr("Are you sure you wish to close the wallet <i>%1</i>?").arg(GUIUtil::EscapeHtml(wallet_model->walletDisplayName())));
    box.setInformativeText(tr("Closing the wallet for too long can result in having to resync the entire chain if pruning is enabled."));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() != QMessageBox::Yes) return;

    // The model goes when the wallet's unload arrives (queued).
    wallet_model->wallet().unloadWallet();
}

void WalletController::closeAllWallets(QWidget* parent)
{
    const QMessageBox::StandardButton answer{QMessageBox::question(
        parent, tr("Close all wallets"), tr("Are you sure you wish to close all wallets?"),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes)};
    if (answer != QMessageBox::Yes) return;

    // Unloaded outside the lock: the wallet's unload notification reaches the model's receivers
    // at once on this thread, and one of them may list the wallets. The models cannot go
    // meanwhile, as only this thread removes them, and only later (queued).
    std::vector<WalletModel*> wallets;
    {
        LOCK(m_mutex);
        wallets = m_wallets;
    }
    for (WalletModel* wallet_model : wallets) wallet_model->wallet().unloadWallet();
}

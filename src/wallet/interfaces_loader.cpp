// The process's wallet loader: the chain client that registers the wallet's RPC commands and
// drives the loaded wallets through the node's start-up and shutdown, and the graphical
// interface's road to creating, loading, restoring and migrating wallets. It owns the wallet
// context; everything else it does is a thin call into the wallet code, which does its own
// locking.

#include <interfaces/wallet.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/loader_calls.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/check.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/db_open.h>
#include <wallet/load.h>
#include <wallet/migrate.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <exception>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

/** What a loader call answers when it came after an exit closed the gate. */
bilingual_str ShuttingDownText() { return Untranslated("Shutting down"); }

/** The interface of a wallet made by creation, loading or restoring, else the error. */
util::Result<std::unique_ptr<interfaces::Wallet>> Wrap(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                                                       const bilingual_str& error)
{
    std::unique_ptr<interfaces::Wallet> interface = MakeWalletInterface(context, wallet);
    if (!interface) return util::Error{error};
    return interface;
}

class WalletLoaderImpl : public interfaces::WalletLoader
{
public:
    WalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args)
    {
        m_context.chain = &chain;
        m_context.args = &args;
    }

    ~WalletLoaderImpl() override
    {
        // The wallets go first: an RPC call still running holds its own reference, and the
        // registrations below only go once nothing can reach the context through them.
        UnloadWallets(m_context);
        m_rpc_registrations.clear();
        m_wrapped_commands.clear();
    }

    void fillContext(std::any& context) override { context = &m_context; }

    void registerRpcs() override
    {
        for (const CRPCCommand& command : GetWalletRPCCommands()) {
            // A list, so an entry keeps its address while the node refers to it.
            m_wrapped_commands.emplace_back(
                command.category, command.name,
                [this, &command](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
                    JSONRPCRequest with_context{request};
                    with_context.context = &m_context;
                    return command.actor(with_context, result, last_handler);
                },
                command.param_names, command.handler_id);
            m_rpc_registrations.emplace_back(m_context.chain->registerRpcCommand(m_wrapped_commands.back()));
        }
    }

    bool verifyWallets() override { return VerifyWallets(m_context); }
    bool loadStartupWallets() override { return LoadWallets(m_context); }
    void startWallets(CScheduler& scheduler) override
    {
        m_context.scheduler = &scheduler;
        StartWallets(m_context);
    }
    void flushWallets() override { FlushWallets(m_context); }
    void stopWallets() override { UnloadWallets(m_context); }
    void setMockTime(int64_t time) override { SetMockTimeSeconds(time); }
    void schedulerMockForward(std::chrono::seconds delta) override
    {
        Assert(m_context.scheduler)->MockForward(delta);
    }

    util::Result<std::unique_ptr<interfaces::Wallet>> createWallet(const std::string& name, const SecureString& passphrase,
                                                                   uint64_t wallet_creation_flags,
                                                                   std::vector<bilingual_str>& warnings) override
    {
        const interfaces::LoaderCallScope call;
        if (!call.Admitted()) return util::Error{ShuttingDownText()};
        DatabaseOptions options;
        ReadDatabaseOptionsFromArgs(*m_context.args, options);
        options.must_create = true;
        options.create_flags = wallet_creation_flags;
        // SecureString: the copy lives in locked memory and is wiped with the options.
        options.create_passphrase = passphrase;
        DatabaseStatus status;
        bilingual_str error;
        std::shared_ptr<CWallet> wallet =
            CreateWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings);
        return Wrap(m_context, wallet, error);
    }

    util::Result<std::unique_ptr<interfaces::Wallet>> loadWallet(const std::string& name,
                                                                 std::vector<bilingual_str>& warnings) override
    {
        const interfaces::LoaderCallScope call;
        if (!call.Admitted()) return util::Error{ShuttingDownText()};
        DatabaseOptions options;
        ReadDatabaseOptionsFromArgs(*m_context.args, options);
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::shared_ptr<CWallet> wallet =
            LoadWalletByName(m_context, name, /*load_on_start=*/true, options, status, error, warnings);
        return Wrap(m_context, wallet, error);
    }

    std::string getWalletDir() override { return fs::PathToString(WalletDirectory()); }

    util::Result<std::unique_ptr<interfaces::Wallet>> restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                                                                    std::vector<bilingual_str>& warnings) override
    {
        const interfaces::LoaderCallScope call;
        if (!call.Admitted()) return util::Error{ShuttingDownText()};
        DatabaseStatus status;
        bilingual_str error;
        std::shared_ptr<CWallet> wallet = RestoreWallet(m_context, backup_file, wallet_name, /*load_on_start=*/true, status,
                                                        error, warnings, /*load_after_restore=*/true);
        return Wrap(m_context, wallet, error);
    }

    util::Result<interfaces::WalletMigrationResult> migrateWallet(const std::string& name,
                                                                  const SecureString& passphrase) override
    {
        const interfaces::LoaderCallScope call;
        if (!call.Admitted()) return util::Error{ShuttingDownText()};
        util::Result<MigrationResult> migrated = MigrateWalletByName(name, passphrase, m_context);
        if (!migrated) return util::Error{util::ErrorString(migrated)};
        interfaces::WalletMigrationResult out;
        out.wallet = MakeWalletInterface(m_context, migrated->wallet);
        if (migrated->watchonly_wallet) out.watch_only_wallet_name = migrated->watchonly_wallet->m_name;
        if (migrated->solvables_wallet) out.solvables_wallet_name = migrated->solvables_wallet->m_name;
        out.backup_path = migrated->backup_path;
        out.load_interrupted = migrated->load_interrupted;
        return out;
    }

    bool walletIsEncrypted(const std::string& name) override
    {
        if (const std::shared_ptr<CWallet> wallet = FindLoadedWallet(m_context, name)) return wallet->IsCrypted();
        // Not loaded: look for a master key in its database without consulting the options.
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        try {
            std::unique_ptr<WalletDatabase> database = OpenNamedWalletDatabase(name, options, status, error);
            if (!database) return false;
            WalletBatch batch{*database};
            return batch.HasMasterKeyRecord();
        } catch (const std::exception&) {
            // A path the file system refuses to look at is no wallet the caller can open either.
            return false;
        }
    }

    std::vector<std::pair<std::string, std::string>> listWalletDir() override
    {
        std::vector<std::pair<std::string, std::string>> paths;
        for (const auto& [path, format] : ListDatabases(WalletDirectory())) {
            paths.emplace_back(fs::PathToString(path), format);
        }
        return paths;
    }

    std::vector<std::unique_ptr<interfaces::Wallet>> getWallets() override
    {
        std::vector<std::unique_ptr<interfaces::Wallet>> wallets;
        for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(m_context)) {
            wallets.emplace_back(MakeWalletInterface(m_context, wallet));
        }
        return wallets;
    }

    std::unique_ptr<interfaces::Handler> handleLoadWallet(LoadWalletFn fn) override
    {
        return HandleLoadWallet(m_context, std::move(fn));
    }

    WalletContext* walletContext() override { return &m_context; }

private:
    WalletContext m_context;
    std::list<std::unique_ptr<interfaces::Handler>> m_rpc_registrations;
    std::list<CRPCCommand> m_wrapped_commands;
};

} // namespace

std::unique_ptr<interfaces::WalletLoader> MakeWalletLoader(interfaces::Chain& chain, ArgsManager& args)
{
    return std::make_unique<WalletLoaderImpl>(chain, args);
}

} // namespace wallet

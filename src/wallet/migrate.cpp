// The migration frame: names, backup, unlocking, conversion, reload and rollback.

#include <wallet/migrate.h>

#include <wallet/context.h>
#include <wallet/wallet.h>

namespace wallet {
namespace {
bilingual_str Untranslated(const std::string& text) { return bilingual_str{text, text}; }
} // namespace

std::string MigrationPrefix(const std::string& wallet_name)
{
    return wallet_name.empty() ? std::string{"default_wallet"} : wallet_name;
}

std::string BackupPrefix(const fs::path& wallet_dir, const std::string& wallet_name)
{
    if (wallet_name.empty()) return "default_wallet";
    return fs::PathToString(fs::weakly_canonical(wallet_dir.filename() / fs::PathFromString(wallet_name)));
}

util::Result<MigrationResult> MigrateWalletByName(const std::string&, const SecureString&, WalletContext&)
{
    return util::Error{Untranslated("Error: Wallet does not exist")};
}

util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet>, const SecureString&, WalletContext&, bool)
{
    return util::Error{Untranslated("Error: Wallet does not exist")};
}

bool DoMigration(CWallet&, WalletContext&, bilingual_str& error, MigrationResult&)
{
    error = Untranslated("Error: Legacy wallet data missing");
    return false;
}

} // namespace wallet

// The on-disk record of a running migration and the recovery of one cut short.

#include <wallet/migrate_mark.h>

#include <common/settings.h>
#include <crypto/sha256.h>
#include <interfaces/chain.h>
#include <util/fs_helpers.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <util/uint256.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/held_files.h>
#include <wallet/migrate.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/wallet_reservations.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace wallet {
namespace {

Mutex g_removal_hook_mutex;
std::function<std::error_code(const fs::path&)> g_removal_hook GUARDED_BY(g_removal_hook_mutex);
std::function<void(const fs::path&)> g_sync_hook GUARDED_BY(g_removal_hook_mutex);

std::function<std::error_code(const fs::path&)> CleanUpRemovalHook()
{
    return WITH_LOCK(g_removal_hook_mutex, return g_removal_hook);
}

/** A mark file as every spelling of its path leads to it: its folder's identity and its name. */
using MarkKey = std::pair<FileIdentity, fs::path>;

std::optional<MarkKey> MarkKeyOf(const fs::path& file)
{
    const std::optional<FileIdentity> folder = IdentityOf(file.parent_path());
    if (!folder) return std::nullopt;
    return MarkKey{*folder, file.filename()};
}

Mutex g_running_marks_mutex;
std::multiset<MarkKey> g_running_marks GUARDED_BY(g_running_marks_mutex);

bool IsRunningMark(const fs::path& file)
{
    const std::optional<MarkKey> key = MarkKeyOf(file);
    return key && WITH_LOCK(g_running_marks_mutex, return g_running_marks.contains(*key));
}

/** Syncs `folder`, whose entries a clean-up changed. */
void CommitCleanedFolder(const fs::path& folder)
{
    const std::function<void(const fs::path&)> hook = WITH_LOCK(g_removal_hook_mutex, return g_sync_hook);
    CommitDirectory(folder);
    if (hook) hook(folder);
}

/** The first line of a mark; a file without it is not one of ours and is left alone. */
constexpr std::string_view MARK_HEADER{"halmiret wallet migration 1"};
/** A mark is a few lines; anything much larger is not one. */
constexpr uint64_t MAX_MARK_SIZE{1 << 16};

fs::path WithSuffix(fs::path path, const char* suffix)
{
    path += suffix;
    return path;
}

/** The wallet path with any trailing separator dropped. */
fs::path Normalised(fs::path path)
{
    while (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
    return path;
}

std::optional<MigrationMark> ReadMigrationMark(const fs::path& file)
{
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec || size > MAX_MARK_SIZE) return std::nullopt;
    std::ifstream in{file, std::ios::binary};
    std::string line;
    if (!in || !std::getline(in, line) || line != MARK_HEADER) return std::nullopt;
    MigrationMark mark;
    bool have_backup = false;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) return std::nullopt;
        const std::optional<std::vector<char>> value = TryParseHex<char>(std::string_view{line}.substr(space + 1));
        if (!value) return std::nullopt;
        const std::string text{value->begin(), value->end()};
        const std::string_view key = std::string_view{line}.substr(0, space);
        if (key == "backup") {
            mark.backup = fs::PathFromString(text);
            have_backup = true;
        } else if (key == "companion") {
            mark.companions.push_back(text);
        } else if (key == "best") {
            const std::optional<uint256> hash = uint256::FromHex(text);
            if (!hash) return std::nullopt;
            if (!mark.best_block) mark.best_block.emplace();
            mark.best_block->vHave.push_back(*hash);
        } else if (key == "birth") {
            const std::optional<int64_t> time = ParseSignedDecimal64(text);
            if (!time) return std::nullopt;
            mark.birth_time = *time;
        } else if (key == "rollback") {
            mark.rollback = true;
        } else if (key == "migrated") {
            mark.migrated_stamp = text;
        } else {
            return std::nullopt;
        }
    }
    if (!have_backup) return std::nullopt;
    return mark;
}

void RemoveQuietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

/** Removes the files of the wallet `name` that the migration made, its directory when that is
 *  then empty, and its start-up entry. */
void RemoveCompanion(WalletContext& context, const std::string& name)
{
    // An entry that stays names a wallet that is gone, which the next start warns of.
    if (context.chain) (void)RemoveWalletSetting(*context.chain, name);
    const util::Result<fs::path> path = ResolveWalletPath(name);
    if (!path) return;
    const fs::path dir = Normalised(*path);
    RemoveQuietly(SQLiteDataFilePath(dir));
    RemoveQuietly(WithSuffix(SQLiteDataFilePath(dir), "-journal"));
    RemoveQuietly(CompanionMarkOf(dir));
    std::error_code ec;
    if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec)) {
        fs::remove(dir, ec);
    } else if (fs::exists(dir, ec)) {
        LogInfo("Failed migration cleanup: Directory %s is not empty; leaving it alone\n", fs::PathToString(dir));
        CommitCleanedFolder(dir);
    }
    if (dir.has_parent_path()) CommitCleanedFolder(dir.parent_path());
}

/** The temporary a copy of a backup to `dest` is made in before it is renamed there. */
fs::path RestoringTemporary(const fs::path& dest) { return WithSuffix(dest, ".restoring.bak"); }

/** Copies `backup` to the temporary of `dest`, synced; false with nothing left on failure. */
bool CopyBackupDurably(const fs::path& backup, const fs::path& dest, std::error_code& ec)
{
    const fs::path tmp = RestoringTemporary(dest);
    fs::remove(tmp, ec);
    if (!fs::copy_file(backup, tmp, fs::copy_options::none, ec) || ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return false;
    }
    FILE* file = fsbridge::fopen(tmp, "rb+");
    const bool synced = file && FileCommit(file);
    if (!synced) ec = std::error_code{errno, std::generic_category()};
    if (file) fclose(file);
    if (!synced) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
    }
    return synced;
}

/** Copies `backup` to `dest` durably; never over an existing file. */
bool CopyBackupInPlace(const fs::path& backup, const fs::path& dest)
{
    std::error_code ec;
    if (!CopyBackupDurably(backup, dest, ec)) return false;
    const fs::path tmp = RestoringTemporary(dest);
    if (fs::exists(fs::symlink_status(dest, ec))) {
        fs::remove(tmp, ec);
        return false;
    }
    fs::rename(tmp, dest, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    CommitDirectory(dest.parent_path());
    return true;
}

/** The backup `mark` names, where it is now: a bare legacy file's moved into the wallet's new
 *  directory once the migrated wallet was in place. */
fs::path BackupOf(const MigrationPaths& paths, const MigrationMark& mark)
{
    std::error_code ec;
    const fs::path moved = paths.wallet_path / mark.backup.filename();
    if (paths.bare && !fs::exists(mark.backup, ec) && fs::exists(moved, ec)) return moved;
    return mark.backup;
}

/** A mark found for a name, with the paths it was found at. */
struct FoundMark {
    MigrationPaths paths;
    MigrationMark mark;
};

/** The readable mark of a migration of `name`, if any; a file there that is not one is logged
 *  and left alone. */
std::optional<FoundMark> FindMark(const std::string& name)
{
    const util::Result<fs::path> resolved = ResolveWalletPath(name);
    if (!resolved) return std::nullopt;
    std::error_code ec;
    for (const bool bare : {false, true}) {
        const MigrationPaths paths = MigrationPathsOf(*resolved, bare);
        if (bare && paths.wallet_path.filename().empty()) continue;
        if (fs::symlink_status(paths.mark, ec).type() == fs::file_type::not_found) continue;
        std::optional<MigrationMark> mark = ReadMigrationMark(paths.mark);
        if (!mark) {
            LogWarning("Wallet '%s': %s is not a migration record this program can read; leaving it alone", name,
                       fs::PathToString(paths.mark));
            return std::nullopt;
        }
        return FoundMark{paths, std::move(*mark)};
    }
    return std::nullopt;
}

/** Whether the wallet `name` is loaded in `context`: by its name, by its file, or by its data
 *  file. */
bool IsLoaded(WalletContext& context, const std::string& name)
{
    const std::optional<WalletFileKey> key = WalletFileKeyOf(name);
    const std::optional<FileIdentity> file = key ? IdentityOf(SQLiteDataFilePath(key->canonical)) : std::nullopt;
    for (const std::shared_ptr<CWallet>& loaded : ListLoadedWallets(context)) {
        if (loaded->m_name == name) return true;
        const std::optional<WalletFileKey> loaded_key = WalletFileKeyOf(loaded->m_name);
        if (key && loaded_key && key->Meets(*loaded_key)) return true;
        if (file && IdentityOf(fs::PathFromString(loaded->GetDatabase().Filename())) == file) return true;
    }
    return false;
}

/** Whether `mark` names the wallet `name` among its companions, under any spelling. */
bool NamesCompanion(const MigrationMark& mark, const std::string& name)
{
    const std::optional<WalletFileKey> key = WalletFileKeyOf(name);
    return std::any_of(mark.companions.begin(), mark.companions.end(), [&](const std::string& companion) {
        if (companion == name) return true;
        const std::optional<WalletFileKey> companion_key = WalletFileKeyOf(companion);
        return key && companion_key && key->Meets(*companion_key);
    });
}

/** The names whose migration would give a companion the wallet `name` (under any spelling): the
 *  wallet beside its folder whose name is the folder's less a companion ending, named relative to
 *  the wallet directory when it lies inside it, and for the unnamed wallet's prefix the unnamed
 *  wallet too. */
std::vector<std::string> LegacyNamesOfCompanion(const std::string& name)
{
    std::vector<std::string> names;
    const std::optional<WalletFileKey> key = WalletFileKeyOf(name);
    const std::optional<WalletFileKey> wallet_dir = WalletFileKeyOf("");
    if (!key || !wallet_dir) return names;
    const std::string folder = fs::PathToString(key->canonical.filename());
    for (const std::string_view suffix : {std::string_view{"_watchonly"}, std::string_view{"_solvables"}}) {
        if (folder.size() <= suffix.size() || !folder.ends_with(suffix)) continue;
        const fs::path prefix = fs::PathFromString(folder.substr(0, folder.size() - suffix.size()));
        const fs::path within = key->canonical.parent_path().lexically_relative(wallet_dir->canonical);
        if (within.empty() || within.begin()->string() == "..") {
            names.push_back(fs::PathToString(key->canonical.parent_path() / prefix));
            continue;
        }
        names.push_back(fs::PathToString((within / prefix).lexically_normal()));
        if (within == "." && MigrationPrefix("") == fs::PathToString(prefix)) names.emplace_back();
    }
    return names;
}

} // namespace

MigrationPaths MigrationPathsOf(const fs::path& wallet_path, bool bare)
{
    MigrationPaths paths;
    paths.wallet_path = Normalised(wallet_path);
    paths.bare = bare;
    paths.data_file = SQLiteDataFilePath(paths.wallet_path);
    if (bare) {
        // Beside the file, in the directory holding it: hidden names, and the listing shows
        // only legacy files (never "*.bak") at the top of the wallet directory.
        const fs::path dir = paths.wallet_path.parent_path();
        const std::string base = "." + fs::PathToString(paths.wallet_path.filename());
        paths.legacy_file = paths.wallet_path;
        paths.new_file = dir / fs::PathFromString(base + ".migrating.sqlite");
        paths.legacy_aside = dir / fs::PathFromString(base + ".migrating.bak");
        paths.mark = dir / fs::PathFromString(base + ".migration");
    } else {
        // Inside the wallet's own directory, where the listing looks at "wallet.dat" only.
        paths.legacy_file = paths.data_file;
        paths.new_file = paths.wallet_path / ".migrating.sqlite";
        paths.mark = paths.wallet_path / ".migration";
    }
    return paths;
}

MigrationPaths MigrationPathsOfName(const std::string& name)
{
    const util::Result<fs::path> resolved = ResolveWalletPath(name);
    const fs::path path = resolved ? *resolved : fs::absolute(WalletDirectory() / fs::PathFromString(name));
    std::error_code ec;
    return MigrationPathsOf(path, fs::symlink_status(path, ec).type() == fs::file_type::regular);
}

bool PutMigratedDatabaseInPlace(const MigrationPaths& paths, std::string& error)
{
    std::error_code ec;
    if (fs::exists(fs::symlink_status(WithSuffix(paths.new_file, "-journal"), ec))) {
        error = "the new database left a journal behind";
        return false;
    }
    FILE* file = fsbridge::fopen(paths.new_file, "rb+");
    const bool synced = file && FileCommit(file);
    if (file) fclose(file);
    if (!synced) {
        error = "unable to sync " + fs::PathToString(paths.new_file);
        return false;
    }
    if (paths.bare) {
        fs::rename(paths.legacy_file, paths.legacy_aside, ec);
        if (ec) {
            error = "unable to move " + fs::PathToString(paths.legacy_file) + " aside: " + ec.message();
            return false;
        }
        CommitDirectory(paths.legacy_file.parent_path());
        MigrationStepDone("legacy file aside");
        if (!fs::create_directory(paths.wallet_path, ec) || ec) {
            error = "unable to make the directory " + fs::PathToString(paths.wallet_path) + ": " + ec.message();
            return false;
        }
    }
    fs::rename(paths.new_file, paths.data_file, ec);
    if (ec) {
        error = "unable to rename " + fs::PathToString(paths.new_file) + " to " + fs::PathToString(paths.data_file) +
                ": " + ec.message();
        return false;
    }
    CommitDirectory(paths.data_file.parent_path());
    if (paths.bare) CommitDirectory(paths.wallet_path.parent_path());
    return true;
}

std::optional<bilingual_str> MigratedLoadRefusal(interfaces::Chain* chain, const MigrationMark& mark)
{
    if (!chain) return std::nullopt;
    // In the load's own order: the chain first, then the blocks its catch-up reads.
    if (std::optional<bilingual_str> other = CWallet::LoadRefusalForOtherChain(*chain, mark.best_block)) return other;
    if (!mark.birth_time) return std::nullopt;
    return CWallet::LoadRefusalForMissingBlocks(*chain, mark.best_block, *mark.birth_time);
}

void FinishMigration(WalletContext& context, const std::string& name, const MigrationPaths& paths,
                     const MigrationMark& mark, bool main_removed, std::vector<bilingual_str>& warnings)
{
    // Finished companions are wallets of their own: a later migration must not set them aside.
    for (const std::string& companion : mark.companions) {
        const util::Result<fs::path> path = ResolveWalletPath(companion);
        if (!path) continue;
        const fs::path dir = Normalised(*path);
        std::error_code ec;
        if (fs::remove(CompanionMarkOf(dir), ec)) CommitDirectory(dir);
    }
    if (context.chain) {
        bool entered = false;
        std::error_code ec;
        for (const std::string& companion : mark.companions) {
            const util::Result<fs::path> path = ResolveWalletPath(companion);
            if (!path || !fs::exists(fs::symlink_status(*path, ec))) continue;
            ApplyLoadOnStartup(*context.chain, companion, true, warnings);
            entered = true;
        }
        if (main_removed) {
            // Its files are gone: a start-up entry would only warn at every start.
            if (RemoveWalletSetting(*context.chain, name)) {
                LogWarning("Wallet '%s' had nothing of its own left after migration; its files were removed and it "
                           "is no longer loaded at start-up",
                           name);
            }
        } else if (entered) {
            // Opened with its companions at the next start, as the user left them.
            ApplyLoadOnStartup(*context.chain, name, true, warnings);
        }
    }
    RemoveQuietly(paths.mark);
    CommitDirectory(paths.mark.parent_path());
}

std::optional<std::string> MigratedFileStamp(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    if (!in) return std::nullopt;
    SHA256Hasher hasher;
    uint64_t size{0};
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), buffer.size());
        const std::streamsize got = in.gcount();
        hasher.Write(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    if (in.bad()) return std::nullopt;
    unsigned char digest[SHA256Hasher::OUTPUT_SIZE];
    hasher.Finalize(digest);
    return tinyformat::format("%d %s", size, HexStr(digest));
}

fs::path CompanionMarkOf(const fs::path& companion_dir) { return Normalised(companion_dir) / ".migration-companion"; }

bool WriteCompanionMark(const fs::path& companion_dir)
{
    return WriteFileDurably(CompanionMarkOf(companion_dir), "halmiret wallet migration companion\n");
}

bool SetAsideHalfMadeCompanion(WalletContext& context, const std::string& name, const fs::path& path,
                               std::string& error)
{
    const fs::path dir = Normalised(path);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dir, ec);
    if (status.type() == fs::file_type::not_found) return true;
    const bool half_made = status.type() == fs::file_type::directory &&
                           fs::symlink_status(CompanionMarkOf(dir), ec).type() == fs::file_type::regular;
    if (!half_made || IsLoaded(context, name)) {
        error = tinyformat::format(
            "Failed to create database path '%s'. Database already exists. It is not a companion a migration began "
            "and left: move it out of the wallet directory (or load it as a wallet of its own and migrate under "
            "another name), then migrate again.",
            fs::PathToString(dir));
        return false;
    }
    const std::string stem = tinyformat::format("%s.half-made_%d", fs::PathToString(dir.filename()), GetTimeSeconds());
    fs::path aside = dir.parent_path() / fs::PathFromString(stem);
    for (int n = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++n) {
        aside = dir.parent_path() / fs::PathFromString(tinyformat::format("%s_%d", stem, n));
    }
    fs::rename(dir, aside, ec);
    if (ec) {
        error = tinyformat::format("Unable to set aside %s, the companion a migration cut short began: %s",
                                   fs::PathToString(dir), ec.message());
        return false;
    }
    CommitDirectory(dir.parent_path());
    LogWarning("Wallet '%s': %s was a companion a migration cut short began and no record owns; set aside as %s", name,
               fs::PathToString(dir), fs::PathToString(aside));
    return true;
}

bool PutBackupOverMigrated(const fs::path& backup, const fs::path& data_file, std::string& left)
{
    const std::string text = fs::PathToString(data_file);
    const auto refused = [&](const std::string& why) {
        LogWarning("Failed migration cleanup: unable to replace %s: %s", text, why);
        left += tinyformat::format("\nUnable to replace %s: %s", text, why);
        return false;
    };
    std::error_code ec;
    if (const std::function<std::error_code(const fs::path&)> hook = CleanUpRemovalHook()) ec = hook(data_file);
    if (ec) return refused(ec.message());
    if (!CopyBackupDurably(backup, data_file, ec)) return refused(ec.message());
    MigrationStepDone("temporary written");
    const fs::path tmp = RestoringTemporary(data_file);
    if (!ReplaceUnlessLockedElsewhere(tmp, data_file, {WithSuffix(data_file, "-journal")}, ec)) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return refused(ec ? ec.message() : std::string{"it is in use by a loaded wallet"});
    }
    CommitCleanedFolder(data_file.parent_path());
    return true;
}

bool WriteMigrationMark(const fs::path& file, const MigrationMark& mark)
{
    std::string text{MARK_HEADER};
    const std::string backup = fs::PathToString(mark.backup);
    text += "\nbackup " + HexStr(std::span<const char>{backup});
    for (const std::string& name : mark.companions) text += "\ncompanion " + HexStr(std::span<const char>{name});
    const auto add = [&](const char* key, const std::string& value) {
        text += tinyformat::format("\n%s %s", key, HexStr(std::span<const char>{value}));
    };
    if (mark.best_block) {
        for (const uint256& hash : mark.best_block->vHave) add("best", hash.GetHex());
    }
    if (mark.birth_time) add("birth", tinyformat::format("%d", *mark.birth_time));
    if (mark.rollback) add("rollback", "1");
    if (mark.migrated_stamp) add("migrated", *mark.migrated_stamp);
    text += "\n";
    return WriteFileDurably(file, text);
}

bool UndoMigration(WalletContext& context, const std::string& name, const MigrationPaths& paths,
                   const MigrationMark& mark)
{
    std::error_code ec;
    RemoveQuietly(paths.new_file);
    RemoveQuietly(WithSuffix(paths.new_file, "-journal"));
    // A rollback cut while it copied the backup.
    RemoveQuietly(RestoringTemporary(paths.data_file));
    for (const std::string& companion : mark.companions) RemoveCompanion(context, companion);
    if (paths.bare) {
        if (fs::is_directory(paths.wallet_path, ec) && fs::is_empty(paths.wallet_path, ec)) {
            fs::remove(paths.wallet_path, ec);
        }
        if (!fs::exists(fs::symlink_status(paths.legacy_file, ec)) && fs::exists(paths.legacy_aside, ec)) {
            fs::rename(paths.legacy_aside, paths.legacy_file, ec);
        }
    }
    if (!fs::exists(fs::symlink_status(paths.legacy_file, ec))) {
        // Only a change this program never makes loses the legacy file itself: the backup is
        // its synced copy.
        if (!CopyBackupInPlace(mark.backup, paths.legacy_file)) {
            LogError("Wallet '%s': a migration was cut short and the legacy file %s is missing; its copy is the "
                     "backup file %s\n",
                     name, fs::PathToString(paths.legacy_file), fs::PathToString(mark.backup));
            return false;
        }
    }
    CommitDirectory(paths.legacy_file.parent_path());
    // A legacy wallet is never opened at a start: an entry of it (one a rollback cut short by a
    // failing disk could have left) would stop every start.
    bool entry_removed = false;
    if (context.chain) {
        const common::SettingsValue stored = context.chain->storedSetting("wallet");
        entry_removed = stored.IsArray() && std::any_of(stored.Values().begin(), stored.Values().end(),
                                                        [&](const common::SettingsValue& value) {
                                                            return value.IsStr() && value.GetValStr() == name;
                                                        });
        if (entry_removed && !RemoveWalletSetting(*context.chain, name)) {
            LogWarning("Wallet '%s': unable to remove its start-up entry; the next start asks about it", name);
        }
    }
    RemoveQuietly(paths.mark);
    CommitDirectory(paths.mark.parent_path());
    LogInfo("Wallet '%s': a migration cut short was undone; the legacy wallet is back (backup %s)%s\n", name,
            fs::PathToString(mark.backup),
            entry_removed ? "; it is no longer loaded at start-up, migrate it again to use it" : "");
    return true;
}

RunningMigrationMark::RunningMigrationMark(const fs::path& file)
    : m_folder{IdentityOf(file.parent_path())}, m_name{file.filename()}
{
    if (m_folder) WITH_LOCK(g_running_marks_mutex, g_running_marks.emplace(*m_folder, m_name));
}

RunningMigrationMark::~RunningMigrationMark()
{
    if (!m_folder) return;
    LOCK(g_running_marks_mutex);
    if (const auto it = g_running_marks.find({*m_folder, m_name}); it != g_running_marks.end())
        g_running_marks.erase(it);
}

util::Result<CutMigration> RecoverCutMigration(WalletContext& context, const std::string& name, bool chain_loaded)
{
    if (IsBeingMigrated(name)) return CutMigration::NONE;
    const std::optional<FoundMark> found = FindMark(name);
    if (!found || IsRunningMark(found->paths.mark)) return CutMigration::NONE;
    const MigrationPaths& paths = found->paths;
    const MigrationMark& mark = found->mark;

    std::error_code ec;
    const bool in_place = IsSQLiteFile(paths.data_file);
    const bool legacy_gone = !fs::exists(fs::symlink_status(paths.legacy_file, ec)) &&
                             (!paths.bare || !fs::exists(fs::symlink_status(paths.legacy_aside, ec)));
    if (in_place && mark.rollback && mark.migrated_stamp && MigratedFileStamp(paths.data_file) != mark.migrated_stamp) {
        // Written since its rollback was marked: a wallet in use (another build, say, left the
        // mark alone and loaded it), whose new keys and coins the backup does not hold.
        LogWarning("Wallet '%s': the migrated wallet %s changed after its rollback was marked; it is kept and the "
                   "migration finished instead (the legacy wallet stays in the backup file %s)",
                   name, fs::PathToString(paths.data_file), fs::PathToString(BackupOf(paths, mark)));
        std::vector<bilingual_str> warnings;
        FinishMigration(context, name, paths, mark, /*main_removed=*/false, warnings);
        return CutMigration::FINISHED;
    }
    // The migrated wallets are loaded after the mark is settled: one that its load would refuse
    // takes the migration back instead of stopping every start.
    if ((in_place || legacy_gone) && !mark.rollback && !chain_loaded) return CutMigration::NONE;
    const std::optional<bilingual_str> refusal =
        mark.rollback || !(in_place || legacy_gone) ? std::nullopt : MigratedLoadRefusal(context.chain, mark);
    if ((in_place || legacy_gone) && !mark.rollback && !refusal) {
        // The last change was made: only the bookkeeping after it is left to do.
        RemoveQuietly(paths.new_file);
        RemoveQuietly(WithSuffix(paths.new_file, "-journal"));
        if (paths.bare && in_place) {
            const fs::path moved = paths.wallet_path / mark.backup.filename();
            if (mark.backup.parent_path() != paths.wallet_path && fs::exists(mark.backup, ec)) {
                fs::rename(mark.backup, moved, ec);
                CommitDirectory(paths.wallet_path);
            }
            RemoveQuietly(paths.legacy_aside);
        }
        std::vector<bilingual_str> warnings;
        FinishMigration(context, name, paths, mark, /*main_removed=*/!in_place, warnings);
        LogInfo("Wallet '%s': a migration cut short after its last change was finished (backup %s)\n", name,
                fs::PathToString(mark.backup));
        return CutMigration::FINISHED;
    }
    if (refusal) {
        LogWarning("Wallet '%s': a migration cut short after its last change is undone, as its wallets would not "
                   "load: %s",
                   name, refusal->original);
    }

    // The undo removes the companions' files: a loaded one would go on writing to a file that is
    // gone, and the next load of its name would make a second wallet of it.
    for (const std::string& companion : mark.companions) {
        if (!IsLoaded(context, companion)) continue;
        const std::string text = tinyformat::format(
            "The migration of wallet '%s' was cut short and cannot be undone while its companion '%s' is loaded: "
            "unload it, then load or migrate '%s' again.",
            name, companion, name);
        LogWarning("%s", text);
        return util::Error{Untranslated(text)};
    }
    if (in_place) {
        // The rollback's first change: the legacy file comes back over the migrated one.
        std::string left;
        if (!PutBackupOverMigrated(BackupOf(paths, mark), paths.data_file, left)) {
            return util::Error{Untranslated(tinyformat::format(
                "The migration of wallet '%s' was cut short and could not be undone: %s", name, left.substr(1)))};
        }
    }
    if (!UndoMigration(context, name, paths, mark)) {
        return util::Error{Untranslated(tinyformat::format(
            "The migration of wallet '%s' was cut short and its legacy file %s is missing; its copy is the backup "
            "file %s",
            name, fs::PathToString(paths.legacy_file), fs::PathToString(mark.backup)))};
    }
    return CutMigration::UNDONE;
}

bool SettleCutMigrations(WalletContext& context, const std::string& name, DatabaseStatus& status, bilingual_str& error,
                         bool chain_loaded, std::vector<std::string>* undone)
{
    const auto failed = [&](DatabaseStatus code, bilingual_str text) {
        status = code;
        error = std::move(text);
        return false;
    };
    for (const std::string& legacy : LegacyNamesOfCompanion(name)) {
        if (IsBeingMigrated(legacy)) continue;
        const std::optional<FoundMark> found = FindMark(legacy);
        if (!found || !NamesCompanion(found->mark, name)) continue;
        const util::Result<CutMigration> recovered = RecoverCutMigration(context, legacy, chain_loaded);
        if (!recovered) return failed(DatabaseStatus::LOAD_FAILED, util::ErrorString(recovered));
        if (*recovered == CutMigration::UNDONE) {
            if (undone) undone->push_back(legacy);
            return failed(DatabaseStatus::NOT_FOUND,
                          Untranslated(tinyformat::format("The migration of wallet '%s' was cut short and was undone; "
                                                          "'%s' was part of it and is gone: migrate '%s' again.",
                                                          legacy, name, legacy)));
        }
    }
    const util::Result<CutMigration> own = RecoverCutMigration(context, name, chain_loaded);
    if (!own) return failed(DatabaseStatus::LOAD_FAILED, util::ErrorString(own));
    if (undone && *own == CutMigration::UNDONE) undone->push_back(name);
    return true;
}

namespace {
/** One crash-test hook: who sets it and who calls it may be different threads. */
struct StepHook {
    Mutex mutex;
    std::function<void(const char*)> hook GUARDED_BY(mutex);
    void Set(std::function<void(const char*)> fn)
    {
        LOCK(mutex);
        hook = std::move(fn);
    }
    void Call(const char* step)
    {
        std::function<void(const char*)> fn;
        {
            LOCK(mutex);
            fn = hook;
        }
        if (fn) fn(step);
    }
};
StepHook g_migration_steps;
StepHook g_creation_steps;
StepHook g_copy_steps;
} // namespace

bool RemoveForCleanUp(const fs::path& path, const char* cleanup, std::string& left)
{
    // Whatever went, the folder's entry of it is synced before the answer says it is gone.
    struct SyncFolder {
        const fs::path& path;
        ~SyncFolder()
        {
            if (path.has_parent_path()) CommitCleanedFolder(path.parent_path());
        }
    } sync_folder{path};
    const std::function<std::error_code(const fs::path&)> hook = CleanUpRemovalHook();
    std::error_code ec;
    if (hook) ec = hook(path);
    std::error_code kind;
    if (!ec && !fs::is_directory(fs::symlink_status(path, kind))) {
        // A journal goes with its data file: both stay while that file is a wallet's.
        const std::string text = fs::PathToString(path);
        const bool journal = text.ends_with("-journal");
        const fs::path data_file = journal ? fs::PathFromString(text.substr(0, text.size() - 8)) : path;
        // A data file is removed under its own lock, so no wallet can take it in between.
        bool removed = !IsLockedAnywhere(data_file) &&
                       (journal ? fs::remove(path, ec) || !ec : RemoveUnlessLockedElsewhere({path}));
        if (!removed && !ec && IsLockedAnywhere(data_file)) {
            LogWarning("Failed %s cleanup: %s is in use by a loaded wallet; leaving it alone", cleanup, text);
            left += tinyformat::format("\nUnable to remove %s: it is in use by a loaded wallet", text);
            return false;
        }
        // What stays for another reason is asked again for the system's words.
        if (!ec && (!removed || fs::exists(fs::symlink_status(path, kind)))) removed = fs::remove(path, ec) || !ec;
        if (!ec && removed) return true;
    } else if (!ec && (fs::remove(path, ec) || !ec)) {
        return true;
    }
    LogWarning("Failed %s cleanup: unable to remove %s: %s", cleanup, fs::PathToString(path), ec.message());
    left += tinyformat::format("\nUnable to remove %s: %s", fs::PathToString(path), ec.message());
    return false;
}

void SetCleanUpRemovalHookForTesting(std::function<std::error_code(const fs::path& path)> hook)
{
    LOCK(g_removal_hook_mutex);
    g_removal_hook = std::move(hook);
}

void SetCleanUpSyncHookForTesting(std::function<void(const fs::path& folder)> hook)
{
    LOCK(g_removal_hook_mutex);
    g_sync_hook = std::move(hook);
}

void SetMigrationStepHookForTesting(std::function<void(const char* step)> hook)
{
    g_migration_steps.Set(std::move(hook));
}
void MigrationStepDone(const char* step) { g_migration_steps.Call(step); }
void SetCreationStepHookForTesting(std::function<void(const char* step)> hook)
{
    g_creation_steps.Set(std::move(hook));
}
void CreationStepDone(const char* step) { g_creation_steps.Call(step); }
void SetCopyStepHookForTesting(std::function<void(const char* step)> hook) { g_copy_steps.Set(std::move(hook)); }
void CopyStepDone(const char* step) { g_copy_steps.Call(step); }

} // namespace wallet

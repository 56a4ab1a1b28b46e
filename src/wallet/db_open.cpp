#include <wallet/db_open.h>

#include <common/args.h>
#include <util/logging.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/berkeley_ro.h>
#include <wallet/held_files.h>
#include <wallet/sqlite.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace wallet {

namespace {

/** Whether a data file is there with something in it: anything but an absent or empty file. */
bool HoldsData(const fs::path& file)
{
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return false;
    if (st.type() != fs::file_type::regular) return true;
    const uintmax_t size = fs::file_size(file, ec);
    return ec || size > 0;
}

/** Why `file`, a regular file, cannot be opened for reading (the system's text); empty when it
 *  can, or is no regular file. */
std::string ReadRefusal(const fs::path& file)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return {};
    bool held = false;
    const int fd = OpenUnlessHeld(file, O_RDONLY | O_NONBLOCK, held);
    if (fd >= 0 || held) {
        CloseUnlessHeld(fd);
        return {};
    }
    return std::generic_category().message(errno);
}

/** Whether `dir` holds what a creation cut short before its first commit leaves: an empty data
 *  file, at most its journal, nothing else, and no connection of any process on it. */
bool LeftByCutCreation(const fs::path& dir, const fs::path& data_file)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || !fs::is_regular_file(data_file, ec)) return false;
    if (fs::file_size(data_file, ec) != 0 || ec) return false;
    const fs::path journal = fs::PathFromString(fs::PathToString(data_file) + "-journal");
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const bool own = it->path() == data_file || (it->path() == journal && it->is_regular_file(ec));
        if (!own) return false;
    }
    return !ec && !IsLockedAnywhere(data_file);
}

/** Whether the listing shows the SQLite data file `file`: a wallet's, and not what a creation
 *  cut short left, which no load can open as a wallet (its roll back empties it), while a
 *  creation under its name makes a wallet of it. */
bool IsListedSQLiteFile(const fs::path& file) { return IsSQLiteFile(file) && !IsCutCreation(file); }

} // namespace

std::unique_ptr<WalletDatabase> OpenWalletDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error)
{
    const std::string shown = fs::PathToString(path);
    const auto fail = [&](DatabaseStatus failure, const std::string& text) -> std::unique_ptr<WalletDatabase> {
        status = failure;
        error = Untranslated(text);
        return nullptr;
    };

    bool exists;
    try {
        // The path's own status: a dangling symbolic link exists.
        exists = fs::symlink_status(path).type() != fs::file_type::not_found;
    } catch (const fs::filesystem_error& e) {
        return fail(DatabaseStatus::BAD_PATH, tinyformat::FormatToString("Failed to access database path '%s': %s", shown,
                                                                         fsbridge::FilesystemErrorMessage(e)));
    }

    const fs::path legacy_file = WalletDataFilePath(path);
    const fs::path sqlite_file = SQLiteDataFilePath(path);
    std::optional<DatabaseFormat> format;
    bool foreign_data = false;
    if (exists) {
        // The file-kind tests swallow errors; a data file that cannot even be looked at (inside a
        // directory that may not be searched) is the caller's to report, so it is thrown here.
        (void)fs::status(legacy_file);
        (void)fs::status(sqlite_file);
        const bool legacy = IsBDBFile(legacy_file);
        const bool sqlite = IsSQLiteFile(sqlite_file);
        if (legacy && sqlite) {
            return fail(DatabaseStatus::BAD_FORMAT,
                        tinyformat::FormatToString("Failed to load database path '%s'. Data is in ambiguous format.", shown));
        }
        if (sqlite) {
            format = DatabaseFormat::SQLITE;
        } else if (legacy) {
            format = DatabaseFormat::BDB;
        } else {
            // Some other program's file, or a wallet of another network: never written into.
            foreign_data = HoldsData(legacy_file) || HoldsData(sqlite_file);
        }
    }

    if (!exists && options.must_exist) {
        return fail(DatabaseStatus::NOT_FOUND,
                    tinyformat::FormatToString("Failed to load database path '%s'. Path does not exist.", shown));
    }
    if (!format && foreign_data && !options.must_create) {
        // The kind tests read nothing of a file this process may not read: that is the cause to
        // tell, not the format.
        for (const fs::path& file : {legacy_file, sqlite_file}) {
            if (const std::string refusal = ReadRefusal(file); !refusal.empty()) {
                return fail(DatabaseStatus::LOAD_FAILED,
                            tinyformat::FormatToString("Failed to load database path '%s'. Unable to read %s: %s", shown,
                                                       fs::PathToString(file), refusal));
            }
        }
    }
    if (!format && options.must_exist && LeftByCutCreation(path, sqlite_file)) {
        // Told as the header without a record is: the same creation, cut short earlier.
        return fail(DatabaseStatus::BAD_FORMAT, NotAWalletFileText(path, sqlite_file));
    }
    if (!format && options.must_exist) {
        return fail(DatabaseStatus::BAD_FORMAT,
                    tinyformat::FormatToString("Failed to load database path '%s'. Data is not in recognized format.", shown));
    }
    const std::string exists_text =
        tinyformat::FormatToString("Failed to create database path '%s'. Database already exists.", shown);
    // An SQLite file of this network may be what a creation cut short left (the header without a
    // record): it is made into the new wallet once its lock is taken and it is found still
    // record-less. Another process holding it (creating it now, say) keeps it.
    const bool reusable = format == DatabaseFormat::SQLITE && !IsHeldFile(sqlite_file);
    if ((foreign_data || (format && !reusable)) && options.must_create) {
        return fail(DatabaseStatus::ALREADY_EXISTS, exists_text);
    }
    // The process's own open wallet under another name (an absolute path, a link): a second
    // connection could not lock it anyway, and its refusal is told as what it is.
    if (format == DatabaseFormat::SQLITE && IsHeldFile(sqlite_file)) {
        return fail(DatabaseStatus::ALREADY_LOADED,
                    tinyformat::FormatToString("Failed to load database path '%s'. Data file '%s' is already loaded.",
                                               shown, fs::PathToString(sqlite_file)));
    }
    if (format == DatabaseFormat::BDB && options.required_format == DatabaseFormat::BDB_RO) {
        format = DatabaseFormat::BDB_RO;
    }
    if (format && options.required_format && *format != *options.required_format) {
        return fail(DatabaseStatus::BAD_FORMAT,
                    tinyformat::FormatToString("Failed to load database path '%s'. Data is not in required format.", shown));
    }

    const DatabaseFormat to_open = format ? *format : options.required_format.value_or(DatabaseFormat::SQLITE);
    std::unique_ptr<WalletDatabase> database;
    switch (to_open) {
    case DatabaseFormat::SQLITE:
        // A new SQLite wallet would be made inside the existing file.
        if (foreign_data) {
            return fail(DatabaseStatus::BAD_FORMAT,
                        tinyformat::FormatToString("Failed to load database path '%s'. Data is not in recognized format.", shown));
        }
        database = CreateSQLiteDatabase(path, options, status, error);
        break;
    case DatabaseFormat::BDB_RO:
        database = CreateBerkeleyRODatabase(path, options, status, error);
        break;
    case DatabaseFormat::BDB:
    case DatabaseFormat::BDB_SWAP:
        return fail(DatabaseStatus::BAD_FORMAT,
                    tinyformat::FormatToString(
                        "Failed to open database path '%s'. Build does not support Berkeley DB database format.", shown));
    }
    if (!database && reusable && options.must_create && status == DatabaseStatus::BAD_FORMAT) {
        // Tables of some other program under this network's application id.
        return fail(DatabaseStatus::ALREADY_EXISTS, exists_text);
    }
    if (!database) {
        // With several wallets loading, an error that does not say which file is no help.
        if (error.original.find(shown) == std::string::npos) {
            error = Untranslated(tinyformat::FormatToString("Failed to load database path '%s'. ", shown)) + error;
        }
        return nullptr;
    }
    // A file with the wallet's header but not one record (some program's own database, or what a
    // creation cut short before the first records left) holds no wallet: loading it would make
    // one inside it.
    if (options.must_exist && HoldsNoRecords(*database)) {
        const std::string file = database->Filename();
        database.reset();
        return fail(DatabaseStatus::BAD_FORMAT, NotAWalletFileText(path, fs::PathFromString(file)));
    }
    if (format && options.must_create && !HoldsNoRecords(*database)) {
        database.reset();
        return fail(DatabaseStatus::ALREADY_EXISTS, exists_text);
    }
    return database;
}

std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir)
{
    // The chain's own directories: when the wallet directory is the data directory, the walk
    // would otherwise go through every block and index file.
    std::set<fs::path> ignored{g_args.BlocksDirPath()};
    const fs::path net_dir = g_args.ResolveDataDir(/*net_specific=*/true);
    for (const char* name : {"blktree", "blocks", "chainstate", "coins", "database", "indexes", "regtest", "signet", "testnet3"}) {
        ignored.insert(net_dir / name);
    }

    std::vector<std::pair<fs::path, std::string>> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(wallet_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& entry = it->path();
        if (ignored.contains(entry)) {
            it.disable_recursion_pending();
            continue;
        }
        try {
            const fs::path name = entry.lexically_relative(wallet_dir);
            if (it->is_symlink()) {
                LogWarning("Not recursively searching symlink/reparse point at '%s'", fs::PathToString(entry));
                it.disable_recursion_pending();
            }
            if (it->is_directory()) {
                if (IsBDBFile(WalletDataFilePath(entry))) {
                    found.emplace_back(name, "bdb");
                } else if (IsListedSQLiteFile(SQLiteDataFilePath(entry))) {
                    found.emplace_back(name, "sqlite");
                }
            } else if (it.depth() == 0 && it->symlink_status().type() == fs::file_type::regular) {
                if (entry.extension() == ".bak") continue;
                if (entry.filename() == "wallet.dat") {
                    if (IsBDBFile(entry)) {
                        found.emplace_back(fs::path{}, "bdb");
                    } else if (IsListedSQLiteFile(entry)) {
                        found.emplace_back(fs::path{}, "sqlite");
                    }
                } else if (IsBDBFile(entry)) {
                    found.emplace_back(name, "bdb");
                }
            }
        } catch (const std::exception& e) {
            LogWarning("Error while scanning wallet dir item: %s [%s].", e.what(), fs::PathToString(entry));
            it.disable_recursion_pending();
        }
    }
    if (ec) {
        LogWarning("Error scanning directory entries under %s: %s", fs::PathToString(wallet_dir), ec.message());
    }
    return found;
}

} // namespace wallet

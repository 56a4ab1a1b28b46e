#ifndef HALMIRET_WALLET_DB_OPEN_H
#define HALMIRET_WALLET_DB_OPEN_H

// Turning wallet paths into databases: the opener looks at what is on disk (an SQLite wallet of
// this network, a legacy btree file, or nothing yet), applies the caller's rules and hands the
// path to the right format; the listing finds the wallets under the wallet directory.
//
// The opener never writes into a file it did not create: an existing data file that is not a
// wallet of a known format is refused, never turned into an empty SQLite wallet.

#include <wallet/db.h>

#include <util/fs.h>
#include <util/translation.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

/**
 * Opens the wallet database at `path` (a directory, or a legacy file) under `options`. Null on
 * failure with `status` and `error` (untranslated) set: BAD_PATH when the path cannot be looked
 * at; BAD_FORMAT for ambiguous, unrecognised or wrong-format data, or a legacy file opened
 * otherwise than read-only; NOT_FOUND; ALREADY_EXISTS when `must_create` finds a database or any
 * non-empty data file; or the format factory's status. A file-system error while testing the
 * data files (e.g. a directory that may not be searched) is thrown to the caller.
 */
std::unique_ptr<WalletDatabase> OpenWalletDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error);

/**
 * The wallets under `wallet_dir`, in the order the walk finds them: each its path relative to
 * the directory (empty for a top-level "wallet.dat") and "bdb" or "sqlite". The chain's own
 * directories (from the process-wide options) are never entered, nor symbolic links. An SQLite
 * data file whose creation was cut short (IsCutCreation) is not listed, nor removed. Never
 * fails: a walk error ends the walk (logged) and what was found is returned.
 */
std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir);

} // namespace wallet

#endif // HALMIRET_WALLET_DB_OPEN_H

#ifndef HALMIRET_WALLET_DUMP_H
#define HALMIRET_WALLET_DUMP_H

// The wallet dump file: a text image of every record of a wallet database, independent of the
// database engine, and the rebuilding of a new wallet database from one.
//
// Layout, one record per line, each ending in a single line feed, key and value split at the
// first comma: "VORLANE_ULMEN_WALLET_DUMP,1", "format,<name>" ("sqlite", or "bdb" for a file read
// through the read-only legacy reader), one "<key hex>,<value hex>" per database record, and last
// "checksum,<64 hex digits>": the double SHA-256 of every earlier line's bytes with their line
// feeds, printed in digest byte order.
//
// A dump holds every private key of an unencrypted wallet: the writer creates the file itself
// (never over anything that exists, never through a symbolic link, mode 0600), checks every
// write, syncs it, and leaves no file behind on any failure. The reader takes the dump file from
// "-dumpfile" and the format from "-format" (the dump's own by default), writes all records in
// one transaction, and removes the new wallet's files when anything after their creation fails.

#include <util/fs.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ArgsManager;

namespace wallet {

class CWallet;
class WalletDatabase;

inline constexpr const char* WALLET_DUMP_MAGIC{"VORLANE_ULMEN_WALLET_DUMP"};
inline constexpr uint32_t WALLET_DUMP_VERSION{1};
/** The longest key or value text a dump line may carry; longer ones are refused unread. */
inline constexpr size_t MAX_DUMP_FIELD_SIZE{64 * 1024 * 1024};

/** Writes a dump of `db` to the new file `dump_filename` (relative to the current directory).
 *  False with `error` set when anything fails; then no file is left (an existing path is never
 *  touched). */
[[nodiscard]] bool WriteWalletDump(WalletDatabase& db, bilingual_str& error, const std::string& dump_filename);

/** Creates a new wallet database at `wallet_path` from the dump named by "-dumpfile" of `args`.
 *  True when every record was written and the checksum matched. Warnings (a legacy format
 *  asked for, a format other than the dump's) are appended and never stop it. */
[[nodiscard]] bool CreateWalletFromDump(const ArgsManager& args, const std::string& name, const fs::path& wallet_path,
                                        bilingual_str& error, std::vector<bilingual_str>& warnings);

/** The deleter of the wallet that CreateWalletFromDump builds: logs "Releasing wallet", closes
 *  the database and destroys the wallet. */
void ReleaseWalletFromDump(CWallet* wallet);

} // namespace wallet

#endif // HALMIRET_WALLET_DUMP_H

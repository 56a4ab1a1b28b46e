#ifndef HALMIRET_WALLET_RPC_KEYDUMP_H
#define HALMIRET_WALLET_RPC_KEYDUMP_H

// The human-readable key dump of a legacy wallet: dumpwallet writes every private key with its
// birth time, its role and its addresses, and every known script, into a new file on the node's
// machine; importwallet reads such a file back. The layout binds both sides:
//
//   "# Wallet dump created by Halmiret <version>" and three more comment lines, an empty line;
//   "# extended private masterkey: <xprv>" and an empty line, when there is an HD seed;
//   "<wif> <iso time> <kind>[ hdkeypath=<path>[ hdseedid=<hex>]] # addr=<addr>[,<addr>...]" per key,
//     kind being label=<escaped label>, hdseed=1, reserve=1, inactivehdseed=1 or change=1;
//   an empty line; "<script hex> <iso time or 0> script=1 # addr=<p2sh address>" per script;
//   an empty line and "# End of dump".
//
// A label is escaped so that it holds no blank: bytes 0x00-0x20, 0x80-0xFF and "%" become "%xx".
// The reader splits lines at every single blank, so the escaping is what keeps a label whole.
//
// Secrets: keys are held in CKey (locked memory) and read from the store without copies; each key
// line is built in one reused locked buffer, then passes through the file's wiped write buffer.
// Nothing here logs.

#include <rpc/util.h>
#include <script/key.h>
#include <script/script.h>
#include <wallet/secret_file.h>
#include <wallet/wallet.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CKeyID;

namespace wallet {

class CWallet;
class LegacyScriptPubKeyMan;

/** A longer line is refused before anything of the file is stored. */
inline constexpr size_t MAX_WALLET_DUMP_LINE{16 << 20};

/** The label in its dump form. */
std::string EncodeDumpLabel(std::string_view label);
/** The dump form read back: "%" and the two characters after it become one byte; a "%" with
 *  fewer than two characters after it stays. */
std::string DecodeDumpLabel(std::string_view text);

struct DumpedKey {
    CKey key;
    int64_t time{0};
    bool labelled{false};
    std::string label;
};

struct DumpedScript {
    CScript script;
    int64_t time{0};
};

struct WalletDumpEntries {
    std::vector<DumpedKey> keys;
    std::vector<DumpedScript> scripts;
};

/** Files one line (without its line feed): a key line or a script line; every other line
 *  (comments, empty, single-field, unreadable) is skipped. A time that does not parse is 0. */
void ParseWalletDumpLine(std::string_view line, WalletDumpEntries& entries);

enum class DumpLineRead { OK, END, TOO_LONG };
/** The next line of `in` without its line feed, at most MAX_WALLET_DUMP_LINE bytes (`max` in
 *  tests); END when nothing is left. */
DumpLineRead ReadDumpLine(std::istream& in, WipedString& line, size_t max = MAX_WALLET_DUMP_LINE);

/**
 * Writes the whole dump of `wallet` into `file` (already created): the header with the last
 * processed block (its time `block_time`), the master key, the key lines of the keys in
 * `birth_times` (in key id order, as CWallet::GetKeyBirthTimes gives them) sorted by time, then
 * key id, and the script lines. False at the first write that failed. Takes the manager's store
 * lock.
 */
[[nodiscard]] bool WriteWalletKeyDump(const CWallet& wallet, const LegacyScriptPubKeyMan& spkm,
                                      const std::vector<std::pair<CKeyID, int64_t>>& birth_times, int64_t block_time,
                                      NewSecretFile& file) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** dumpwallet and importwallet (keydump_rpc.cpp). Both refuse callers bound to one wallet and
 *  every wallet without a legacy key manager. */
RPCHelpMan dumpwallet();
RPCHelpMan importwallet();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_KEYDUMP_H

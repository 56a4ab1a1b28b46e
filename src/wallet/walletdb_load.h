#ifndef HALMIRET_WALLET_WALLETDB_LOAD_H
#define HALMIRET_WALLET_WALLETDB_LOAD_H

// Rebuilding a wallet in memory from its records: the per-prefix record loop and the record
// groups of the load (`WalletBatch::LoadAllRecords` runs them in order under the wallet lock).
//
// Every record is outside input: a file may have been handed to the user. A record that does not
// decode either gives its group's code with a text, or throws a stream failure that ends the
// whole load as CORRUPTED; nothing a record holds may end the process. Lengths inside records
// are read in bounded chunks (util/serialize.h), so a forged length never allocates more than
// the record holds. In a descriptor wallet the legacy record types are only probed for presence,
// never decoded.
//
// Results combine by the largest `DBErrors` value: a later harmless record never hides an
// earlier problem. Each non-OK record's error text is logged as one line of the wallet's log.
//
// The group functions expect the wallet lock to be held by the caller (LoadAllRecords holds it);
// they read through the given batch and write nothing, except that abandoning stale coinbases
// stores their new states, a bounded group of them in each database transaction.

#include <util/streams.h>
#include <util/uint256.h>
#include <wallet/db.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wallet {

class CWallet;

/** The outcome of one record group. */
struct LoadResult {
    DBErrors m_code{DBErrors::LOADED_OK}; //!< largest record code, or the loop's own failure
    int m_count{0};                       //!< records handed to the record function
};

/** Reads one record: the key stream is positioned after the record type; `err` is empty on
 *  entry and explains a result other than LOADED_OK. May throw. */
using LoadFunc = std::function<DBErrors(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err)>;

/** The larger (more severe) of two codes. */
inline DBErrors WorseOf(DBErrors a, DBErrors b) { return a < b ? b : a; }

/** Hands every record whose key begins with `prefix` (the serialized `type`, perhaps followed by
 *  more key fields) to `load_func`. A missing cursor or a failing step gives CORRUPTED with a log
 *  line. Exceptions of `load_func` pass through. */
LoadResult LoadRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& type, DataStream& prefix,
                       const LoadFunc& load_func);
/** The same over the records of `type`. */
LoadResult LoadRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& type, const LoadFunc& load_func);

/** In a descriptor wallet: UNEXPECTED_LEGACY_RECORD when any legacy type has a record. Otherwise
 *  the legacy key store's records; `last_client` is the stored "version". */
DBErrors LoadLegacyWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client);
/** Every stored descriptor with its caches and keys, each into a descriptor key manager. */
DBErrors LoadDescriptorWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client);
/** Labels, purposes, used marks and receive requests. */
DBErrors LoadAddressBookRecords(CWallet* pwallet, DatabaseBatch& batch);
/** Transactions, locked outputs and the next order position; ids of records in an old format go
 *  to `upgraded`, and `any_unordered` tells whether a transaction lacks an order position. A
 *  coinbase in no block is abandoned, unless `chain_behind` (the node's chain has not reached
 *  the block the wallet stored, or its block index does not know that block), when its block
 *  may still come. */
DBErrors LoadTxRecords(CWallet* pwallet, DatabaseBatch& batch, std::vector<uint256>& upgraded, bool& any_unordered,
                       bool chain_behind);
/** The active key manager of each output type and side. */
DBErrors LoadActiveSPKMs(CWallet* pwallet, DatabaseBatch& batch);
/** The encryption master keys. */
DBErrors LoadDecryptionKeys(CWallet* pwallet, DatabaseBatch& batch);

/** Whether the node has been asked to stop: a load that changes records then ends between its
 *  groups of changes with INTERRUPTED, its file as it was or as the committed groups left it.
 *  Reading alone is not cut short: it takes a fraction of a second. */
bool LoadStopRequested(const CWallet& wallet);

/** The most records a load changes in one database transaction; the stop request is looked at
 *  before each such group. */
constexpr size_t LOAD_CHANGE_GROUP{256};

/** The serialized form of a record type: the prefix of its keys. */
DataStream RecordPrefix(const std::string& type);

} // namespace wallet

#endif // HALMIRET_WALLET_WALLETDB_LOAD_H

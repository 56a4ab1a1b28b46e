/*
 * Serializes wallet records into database entries and reads a few of them back. A key is a type
 * string from DBKeys followed by the fields that identify the record, laid end to end, so records
 * of one type share a prefix that cursors and prefix erasures can use. Single-record writes and
 * erasures pass through WriteIC and EraseIC, which count each success on the database;
 * FlushIdleDatabase watches that database's write counter to find a quiet moment for flushing.
 * Several changes become one unit through RunWithinTxn, and listeners registered meanwhile hear
 * whether the transaction was committed or aborted.
 */
#include <wallet/walletdb.h>

#include <crypto/hash.h>
#include <primitives/transaction.h>
#include <script/key_io.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>
#include <wallet/transaction.h>
#include <wallet/walletutil.h>

#include <atomic>
#include <exception>
#include <tuple>

namespace wallet {

namespace {

// Starting capacities in bytes, not limits: a longer key or value still fits, at the price of a
// reallocation.
constexpr size_t KEY_RESERVE = 1000;
constexpr size_t VALUE_RESERVE = 10000;

// Fields passed separately give the same bytes as the same fields wrapped in Tie, which is why
// FetchMasterKey finds what StoreMasterKey wrote. Integer widths are part of the key: an id passed
// as 64 bits instead of 32 would name a different record.
template <typename... Fields>
DataStream KeyStream(const Fields&... fields)
{
    DataStream s;
    s.reserve(KEY_RESERVE);
    (s << ... << fields);
    return s;
}

template <typename V>
DataStream ValueStream(const V& value)
{
    DataStream s;
    s.reserve(VALUE_RESERVE);
    s << value;
    return s;
}

/** Double SHA-256 over the public key bytes followed by the private key bytes. */
uint256 KeyChecksum(const CPubKey& pubkey, const CPrivKey& privkey)
{
    uint256 out;
    CHash256()
        .Write(std::span<const unsigned char>{pubkey.begin(), pubkey.size()})
        .Write(std::span<const unsigned char>{privkey.data(), privkey.size()})
        .Finalize(out);
    return out;
}

// Fields serialized one after the other, for keys and values of several parts. Named objects
// are held by reference, temporaries (format wrappers, built strings) by value.
template <typename... T>
struct Fields {
    std::tuple<T...> parts;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        // The fold writes the parts from left to right with nothing in between, so the order of
        // the arguments to Tie is the order on disk, and changing it makes existing records
        // unreachable or unreadable.
        std::apply([&](const auto&... f) { (s << ... << f); }, parts);
    }
};
// T deduces to a reference for a named object and to a plain type for a temporary. A result kept
// in a variable, as in StoreEncryptedKey, must therefore not outlive the named objects given to
// it.
template <typename... T>
Fields<T...> Tie(T&&... t)
{
    return Fields<T...>{std::tuple<T...>{std::forward<T>(t)...}};
}

// Shared by the whole process, not kept per database; IdleFlushRun takes and releases it.
std::atomic<bool> g_flush_idle_running{false};

} // namespace

// Called only after a change succeeded. The counter belongs to the database, so changes made
// through other batches also move it towards the next multiple of WRITES_PER_FLUSH, and the batch
// that reaches the multiple does the flush.
void WalletBatch::CountChange()
{
    m_wallet_database.IncrementUpdateCounter();
    if (m_wallet_database.m_write_counter % WRITES_PER_FLUSH == 0) m_batch->Flush();
}

// With overwrite false an existing key makes the write fail, so a false result can mean either a
// record already there or a database error. StoreEncryptedKey has to tell the two apart by reading
// the record back.
template <typename K, typename V>
bool WalletBatch::WriteIC(const K& key, const V& value, bool overwrite)
{
    if (!m_batch->WriteKey(KeyStream(key), ValueStream(value), overwrite)) return false;
    CountChange();
    return true;
}

template <typename K>
bool WalletBatch::EraseIC(const K& key)
{
    if (!m_batch->EraseKey(KeyStream(key))) return false;
    CountChange();
    return true;
}

// The prefix must end on a field boundary. Strings are serialized with their length first, so
// erasing type "key" matches keys starting with 3, 'k', 'e', 'y' and leaves "keymeta" alone, whose
// first byte is 7.
template <typename K>
bool WalletBatch::ErasePrefixOf(const K& prefix)
{
    const DataStream s = KeyStream(prefix);
    return m_batch->ErasePrefix(std::span<const std::byte>{s.data(), s.size()});
}

bool WalletBatch::StoreLabel(const std::string& address, const std::string& label)
{
    return WriteIC(Tie(DBKeys::NAME, address), label);
}

bool WalletBatch::DeleteLabel(const std::string& address) { return EraseIC(Tie(DBKeys::NAME, address)); }

bool WalletBatch::StorePurpose(const std::string& address, const std::string& purpose)
{
    return WriteIC(Tie(DBKeys::PURPOSE, address), purpose);
}

bool WalletBatch::DeletePurpose(const std::string& address) { return EraseIC(Tie(DBKeys::PURPOSE, address)); }

// The flag is the presence of the record: clearing it erases the entry instead of storing a "0".
bool WalletBatch::StoreAddressUsed(const CTxDestination& dest, bool used)
{
    const std::string address = DestinationToAddress(dest);
    const std::string data_key{"used"};
    if (used) return WriteIC(Tie(DBKeys::DESTDATA, address, data_key), std::string{"1"});
    return EraseIC(Tie(DBKeys::DESTDATA, address, data_key));
}

bool WalletBatch::StoreReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    // The "rr" prefix keeps request ids apart from the "used" entry under the same address: id "5"
    // is stored under "rr5".
    return WriteIC(Tie(DBKeys::DESTDATA, DestinationToAddress(dest), "rr" + id), request);
}

bool WalletBatch::DeleteReceiveRequest(const CTxDestination& dest, const std::string& id)
{
    return EraseIC(Tie(DBKeys::DESTDATA, DestinationToAddress(dest), "rr" + id));
}

// The type and address are the common start of the "used" entry and of each "rr" entry, so one
// prefix erasure removes them together.
bool WalletBatch::DeleteAddressData(const CTxDestination& dest)
{
    return ErasePrefixOf(Tie(DBKeys::DESTDATA, DestinationToAddress(dest)));
}

bool WalletBatch::StoreTx(const CWalletTx& wtx) { return WriteIC(Tie(DBKeys::TX, wtx.GetHash()), wtx); }

bool WalletBatch::DeleteTx(const uint256& hash) { return EraseIC(Tie(DBKeys::TX, hash)); }

bool WalletBatch::StoreOrderPosNext(int64_t order_pos_next) { return WriteIC(DBKeys::ORDERPOSNEXT, order_pos_next); }

bool WalletBatch::StoreMinVersion(int32_t version) { return WriteIC(DBKeys::MINVERSION, version); }

bool WalletBatch::StoreVersion(int32_t version) { return WriteIC(DBKeys::VERSION, version); }

bool WalletBatch::StoreWalletFlags(uint64_t flags) { return WriteIC(DBKeys::FLAGS, flags); }

bool WalletBatch::StoreBestBlock(const CBlockLocator& locator)
{
    // Old readers take "bestblock" as a position to rescan from; an empty locator makes them
    // rescan rather than trust it.
    std::ignore = WriteIC(DBKeys::BESTBLOCK, CBlockLocator{});
    return WriteIC(DBKeys::BESTBLOCK_NOMERKLE, locator);
}

// The old type is tried first, but the empty locator that StoreBestBlock leaves there does not
// count as an answer and the loop moves on. Under the second type even an empty locator is
// returned as found.
bool WalletBatch::FetchBestBlock(CBlockLocator& locator)
{
    for (const std::string* type : {&DBKeys::BESTBLOCK, &DBKeys::BESTBLOCK_NOMERKLE}) {
        DataStream value;
        if (!ReadStream(KeyStream(*type), value)) continue;
        try {
            value >> locator;
        } catch (const std::exception&) {
            // A failed read may have filled part of the locator; clearing it keeps those hashes
            // from reaching the caller.
            locator.SetNull();
            continue;
        }
        if (!locator.vHave.empty() || type == &DBKeys::BESTBLOCK_NOMERKLE) return true;
    }
    return false;
}

bool WalletBatch::StoreLockedOutput(const COutPoint& output)
{
    // The outpoint is held entirely in the key; the value is a constant byte.
    return WriteIC(Tie(DBKeys::LOCKED_UTXO, output), uint8_t{'1'});
}

bool WalletBatch::DeleteLockedOutput(const COutPoint& output) { return EraseIC(Tie(DBKeys::LOCKED_UTXO, output)); }

// The key holds only the side and the output type, so there is one slot for each pair, and the
// manager's id is the value. That is why DeleteActiveKeyManager needs no id.
bool WalletBatch::StoreActiveKeyManager(uint8_t type, const uint256& id, bool internal)
{
    const std::string& key = internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK;
    return WriteIC(Tie(key, type), id);
}

bool WalletBatch::DeleteActiveKeyManager(uint8_t type, bool internal)
{
    const std::string& key = internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK;
    return EraseIC(Tie(key, type));
}

bool WalletBatch::StoreMasterKey(uint32_t id, const CMasterKey& master_key)
{
    return WriteIC(Tie(DBKeys::MASTER_KEY, id), master_key);
}

bool WalletBatch::DeleteMasterKey(uint32_t id) { return EraseIC(Tie(DBKeys::MASTER_KEY, id)); }

// False covers both a missing record and one that does not decode; in the second case master_key
// may be partly filled and must not be used. ChangePassphrase relies on this read to learn which
// key the file holds after a failed write.
bool WalletBatch::FetchMasterKey(uint32_t id, CMasterKey& master_key)
{
    DataStream value;
    if (!ReadStream(KeyStream(DBKeys::MASTER_KEY, id), value)) return false;
    try {
        value >> master_key;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool WalletBatch::HasMasterKeyRecord()
{
    const DataStream prefix = KeyStream(DBKeys::MASTER_KEY);
    auto cursor = m_batch->GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()});
    if (!cursor) return false;
    DataStream key, value;
    // One record under the prefix is enough, so the cursor is advanced once and the key and value
    // are dropped.
    return cursor->Next(key, value) == DatabaseCursor::Status::MORE;
}

bool WalletBatch::StoreDescriptor(const uint256& desc_id, const WalletDescriptor& descriptor)
{
    return WriteIC(Tie(DBKeys::WALLETDESCRIPTOR, desc_id), descriptor);
}

bool WalletBatch::StoreDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey)
{
    // The checksum takes in the public key too, so a private key filed under the wrong public key
    // does not match it.
    const uint256 checksum = KeyChecksum(pubkey, privkey);
    return WriteIC(Tie(DBKeys::WALLETDESCRIPTORKEY, desc_id, Using<PubKeyFormatter>(pubkey)), Tie(privkey, checksum),
                   /*overwrite=*/false);
}

// The plain record is erased only after the encrypted one was accepted; the other order could lose
// the sole copy of the key when the write fails. An encrypted record that already exists is
// refused, not replaced.
bool WalletBatch::StoreEncryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey,
                                              const std::vector<unsigned char>& secret)
{
    if (!WriteIC(Tie(DBKeys::WALLETDESCRIPTORCKEY, desc_id, Using<PubKeyFormatter>(pubkey)), secret,
                 /*overwrite=*/false)) {
        return false;
    }
    std::ignore = EraseIC(Tie(DBKeys::WALLETDESCRIPTORKEY, desc_id, Using<PubKeyFormatter>(pubkey)));
    return true;
}

bool WalletBatch::StoreDescriptorParentCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteIC(Tie(DBKeys::WALLETDESCRIPTORCACHE, desc_id, key_exp_index), EncodeExtPubKeyRecord(xpub));
}

// Shares its record type with the parent cache. The two differ by the trailing der_index, which
// makes this key four bytes longer, so a reader has to look at what remains after key_exp_index to
// know which kind it has.
bool WalletBatch::StoreDescriptorDerivedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index,
                                              uint32_t der_index)
{
    return WriteIC(Tie(DBKeys::WALLETDESCRIPTORCACHE, desc_id, key_exp_index, der_index), EncodeExtPubKeyRecord(xpub));
}

bool WalletBatch::StoreDescriptorLastHardenedCache(const CExtPubKey& xpub, const uint256& desc_id,
                                                   uint32_t key_exp_index)
{
    return WriteIC(Tie(DBKeys::WALLETDESCRIPTORLHCACHE, desc_id, key_exp_index), EncodeExtPubKeyRecord(xpub));
}

bool WalletBatch::StoreDescriptorMLDSACache(const uint256& desc_id, uint32_t cache_index, const uint256& key_hash,
                                            uint8_t tag)
{
    // The entry is the 32 hash bytes followed by the tag, 33 bytes in all, with the tag last.
    std::vector<unsigned char> entry(key_hash.begin(), key_hash.end());
    entry.push_back(tag);
    return WriteIC(Tie(DBKeys::WALLETDESCRIPTORMLDSACACHE, desc_id, cache_index), entry);
}

// Stops at the first failed write and leaves the earlier ones in place; a caller that needs all or
// nothing runs it inside RunWithinTxn.
bool WalletBatch::StoreDescriptorCacheItems(const uint256& desc_id, const DescriptorCache& cache)
{
    for (const auto& [key_exp_index, xpub] : cache.GetParentExtPubKeys()) {
        if (!StoreDescriptorParentCache(xpub, desc_id, key_exp_index)) return false;
    }
    for (const auto& [key_exp_index, by_index] : cache.GetDerivedExtPubKeys()) {
        for (const auto& [der_index, xpub] : by_index) {
            if (!StoreDescriptorDerivedCache(xpub, desc_id, key_exp_index, der_index)) return false;
        }
    }
    for (const auto& [key_exp_index, xpub] : cache.GetLastHardenedExtPubKeys()) {
        if (!StoreDescriptorLastHardenedCache(xpub, desc_id, key_exp_index)) return false;
    }
    for (const auto& [cache_index, entry] : cache.GetMlDsaPrograms()) {
        if (!StoreDescriptorMLDSACache(desc_id, cache_index, entry.program, entry.code)) return false;
    }
    return true;
}

// Each type is erased whole, whatever follows it in the key. A failure ends the loop, with the
// types before it in set order already erased.
bool WalletBatch::DeleteRecordsOfTypes(const std::set<std::string>& types)
{
    for (const std::string& type : types) {
        if (!ErasePrefixOf(type)) return false;
    }
    return true;
}

bool WalletBatch::StoreKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, bool overwrite)
{
    return WriteIC(Tie(DBKeys::KEYMETA, Using<PubKeyFormatter>(pubkey)), meta, overwrite);
}

// Neither write overwrites, so a key whose metadata is already stored is refused at the first
// step, before the private key is touched.
bool WalletBatch::StoreKey(const CPubKey& pubkey, const CPrivKey& privkey, const CKeyMetadata& meta)
{
    if (!StoreKeyMetadata(meta, pubkey, /*overwrite=*/false)) return false;
    const uint256 checksum = KeyChecksum(pubkey, privkey);
    return WriteIC(Tie(DBKeys::KEY, Using<PubKeyFormatter>(pubkey)), Tie(privkey, checksum), /*overwrite=*/false);
}

// Looks under both types because encryption moves a key from the plain record to the encrypted
// one.
bool WalletBatch::HasKeyRecord(const CPubKey& pubkey)
{
    return m_batch->HasKey(KeyStream(Tie(DBKeys::KEY, Using<PubKeyFormatter>(pubkey)))) ||
           m_batch->HasKey(KeyStream(Tie(DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(pubkey))));
}

bool WalletBatch::StoreEncryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret,
                                    const CKeyMetadata& meta)
{
    // Overwrites, unlike StoreKey: when a plain key is being encrypted, StoreKey has already
    // written metadata for the same public key.
    if (!StoreKeyMetadata(meta, pubkey, /*overwrite=*/true)) return false;
    // Covers the encrypted secret alone, without the public key, unlike KeyChecksum.
    const uint256 checksum = Hash(secret);
    const auto key = Tie(DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(pubkey));
    if (!WriteIC(key, Tie(secret, checksum), /*overwrite=*/false)) {
        // The write may have been refused because the record exists. Only the secret is read back,
        // whatever follows it in the value is ignored, and if it equals the given one the record
        // is written again with a fresh checksum.
        DataStream value;
        if (!ReadStream(KeyStream(key), value)) return false;
        std::vector<unsigned char> stored;
        try {
            value >> stored;
        } catch (const std::exception&) {
            return false;
        }
        // Writing the given secret's checksum beside a different stored secret would make the
        // record fail its check on the next load; refuse instead and leave it as it is.
        if (stored != secret) return false;
        if (!WriteIC(key, Tie(stored, checksum), /*overwrite=*/true)) return false;
    }
    // Reached only when the encrypted record holds this secret, so the plain copy is no longer the
    // only one.
    std::ignore = EraseIC(Tie(DBKeys::KEY, Using<PubKeyFormatter>(pubkey)));
    return true;
}

bool WalletBatch::StoreWatchOnly(const CScript& script, const CKeyMetadata& meta)
{
    if (!WriteIC(Tie(DBKeys::WATCHMETA, script), meta)) return false;
    return WriteIC(Tie(DBKeys::WATCHS, script), uint8_t{'1'});
}

bool WalletBatch::DeleteWatchOnly(const CScript& script)
{
    if (!EraseIC(Tie(DBKeys::WATCHMETA, script))) return false;
    return EraseIC(Tie(DBKeys::WATCHS, script));
}

bool WalletBatch::StoreScript(const uint160& script_id, const CScript& script)
{
    return WriteIC(Tie(DBKeys::CSCRIPT, script_id), script, /*overwrite=*/false);
}

bool WalletBatch::StorePoolEntry(int64_t index, const CKeyPool& entry)
{
    return WriteIC(Tie(DBKeys::POOL, index), entry);
}

bool WalletBatch::FetchPoolEntry(int64_t index, CKeyPool& entry)
{
    DataStream value;
    if (!ReadStream(KeyStream(DBKeys::POOL, index), value)) return false;
    try {
        value >> entry;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// An empty set means that the pool has no entries, while nullopt means that the listing could not
// be completed. One unreadable key discards the whole result, so a caller never takes a partial
// list for the full one.
std::optional<std::set<int64_t>> WalletBatch::FetchPoolIndexes()
{
    const DataStream prefix = KeyStream(DBKeys::POOL);
    const std::unique_ptr<DatabaseCursor> cursor =
        m_batch->GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()});
    if (!cursor) return std::nullopt;
    std::set<int64_t> indexes;
    while (true) {
        DataStream key;
        DataStream value;
        switch (cursor->Next(key, value)) {
        case DatabaseCursor::Status::DONE: return indexes;
        case DatabaseCursor::Status::FAIL: return std::nullopt;
        // Leaves the switch only; the loop goes on to decode the key.
        case DatabaseCursor::Status::MORE: break;
        }
        try {
            std::string type;
            int64_t index{0};
            // The cursor returns the full key, prefix included, so the type string has to be read
            // off before the index.
            key >> type >> index;
            indexes.insert(index);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
}

bool WalletBatch::DeletePoolEntry(int64_t index) { return EraseIC(Tie(DBKeys::POOL, index)); }

bool WalletBatch::StoreHDChain(const CHDChain& chain) { return WriteIC(DBKeys::HDCHAIN, chain); }

bool WalletBatch::TxnBeginRaw() { return m_batch->TxnBegin(); }

// Listeners run only once the commit has succeeded. A failed commit leaves them pending, so a
// later successful abort can still call their abort callbacks.
bool WalletBatch::TxnCommitRaw()
{
    if (!m_batch->TxnCommit()) return false;
    // Moved out first: a callback may register work on a new transaction of this batch.
    std::vector<DbTxnListener> listeners = std::move(m_pending_listeners);
    m_pending_listeners.clear();
    for (const DbTxnListener& l : listeners) {
        if (l.commit_callback) l.commit_callback();
    }
    return true;
}

bool WalletBatch::TxnAbortRaw()
{
    if (!m_batch->TxnAbort()) return false;
    std::vector<DbTxnListener> listeners = std::move(m_pending_listeners);
    m_pending_listeners.clear();
    for (const DbTxnListener& l : listeners) {
        if (l.abort_callback) l.abort_callback();
    }
    return true;
}

void WalletBatch::RegisterTxnListener(const DbTxnListener& listener)
{
    // Without an open transaction the listener would stay in the list and fire at the end of some
    // later, unrelated one.
    Assert(m_batch->HasActiveTxn());
    m_pending_listeners.push_back(listener);
}

// False means that the transaction could not begin, that func returned false, or that the commit
// failed. When func returns false the abort also runs the abort callbacks registered so far; its
// own result is dropped because the answer is false either way.
bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func)
{
    if (!batch.TxnBeginRaw()) {
        LogDebug(VLLog::LogFlags::WALLETDB, "Error: cannot create db txn for %s\n", process_desc);
        return false;
    }
    if (!func(batch)) {
        LogDebug(VLLog::LogFlags::WALLETDB, "Error: %s failed\n", process_desc);
        std::ignore = batch.TxnAbortRaw();
        return false;
    }
    if (!batch.TxnCommitRaw()) {
        LogDebug(VLLog::LogFlags::WALLETDB, "Error: cannot commit db txn for %s\n", process_desc);
        return false;
    }
    return true;
}

bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc,
                  const std::function<bool(WalletBatch&)>& func)
{
    WalletBatch batch(database);
    return RunWithinTxn(batch, process_desc, func);
}

// Meant to be called repeatedly, since each call only compares the counter with what earlier calls
// saw. If a call at second 100 notices a new count, a call at 101 does nothing (1 is not above 1)
// and one at 102 flushes, provided no further change was seen.
void FlushIdleDatabase(WalletDatabase& database)
{
    const unsigned int counter = database.m_write_counter.load();
    const int64_t now = GetTimeSeconds();
    if (counter != database.m_counter_seen) {
        database.m_counter_seen = counter;
        database.m_last_change_time = now;
    }
    if (counter != database.m_counter_flushed && now - database.m_last_change_time > 1) {
        // Records the count read at the start, so a change made during the flush still differs
        // from it and leads to another flush. When PeriodicFlush returns false nothing is recorded
        // and the next call tries again.
        if (database.PeriodicFlush()) database.m_counter_flushed = counter;
    }
}

// The exchange sets the flag and returns its former value in one step, so of two threads arriving
// together exactly one gets m_held true. The other does not wait; it has to check whether it holds
// the run.
IdleFlushRun::IdleFlushRun() : m_held{!g_flush_idle_running.exchange(true)} {}

IdleFlushRun::~IdleFlushRun()
{
    // Only the holder clears the flag; otherwise an object that failed to get it would end the run
    // of the one that did.
    if (m_held) g_flush_idle_running.store(false);
}

} // namespace wallet

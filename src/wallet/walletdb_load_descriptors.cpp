// Loading a descriptor wallet's records: each stored descriptor becomes a descriptor key manager
// with its caches and private keys.

#include <wallet/walletdb_load.h>

#include <crypto/hash.h>
#include <script/descriptor_cache.h>
#include <script/extpubkey.h>
#include <script/key.h>
#include <script/pubkey.h>
#include <util/check.h>
#include <util/tinyformat.h>
#include <util/clientversion.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>
#include <wallet/walletutil.h>

#include <ios>
#include <string>
#include <vector>

namespace wallet {

namespace {

/** The counters of the summary line, over every descriptor of the wallet. */
struct DescriptorCounts {
    // Set once, from the record count of the finished outer pass; the two key counters below grow
    // with each descriptor as its keys are read.
    unsigned int descriptors{0};
    unsigned int plain_keys{0};
    unsigned int encrypted_keys{0};
};

/** The prefix of one descriptor's records of `type`. */
DataStream DescriptorPrefix(const std::string& type, const uint256& id)
{
    // The id follows the type directly, just as it does in the stored keys, so a read with this
    // prefix returns this descriptor's records and skips those of other descriptors.
    DataStream prefix = RecordPrefix(type);
    prefix << id;
    return prefix;
}

/** Reads the descriptor id at the front of a dependent record's key; the prefix guarantees it. */
void ReadOwnId(DataStream& key, const uint256& id)
{
    uint256 read_id;
    // Reading the id also moves the stream past it, so the caller's next read gets the first field
    // after the id. Each record callback for a dependent type therefore has to call this first.
    key >> read_id;
    Assert(read_id == id);
}

/** Decodes an extended public key value; a vector that is not the 74-byte encoding is corrupt
 *  (decoding past a shorter vector would read what is not there). */
DBErrors ReadCachedXpub(DataStream& value, CExtPubKey& xpub, std::string& err)
{
    std::vector<unsigned char> bytes;
    value >> bytes;
    // The stored value is a length-prefixed vector, so its length comes from the file and has to
    // be checked before the bytes are decoded into the key.
    if (!DecodeExtPubKeyRecord(bytes, xpub)) {
        err = "Error reading wallet database: descriptor cache corrupt";
        return DBErrors::CORRUPTED;
    }
    return DBErrors::LOADED_OK;
}

/** The caches of descriptor `id`, read into `cache`. */
DBErrors LoadDescriptorCache(CWallet* pwallet, DatabaseBatch& batch, const uint256& id, DescriptorCache& cache)
{
    // The three cache types are read one after the other and the worst code is kept. A corrupt
    // record of one type does not stop the next type from being read.
    DBErrors result = DBErrors::LOADED_OK;

    DataStream xpub_prefix = DescriptorPrefix(DBKeys::WALLETDESCRIPTORCACHE, id);
    const LoadResult xpubs = LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORCACHE, xpub_prefix,
        [&id, &cache](CWallet*, DataStream& key, DataStream& value, std::string& err) {
            ReadOwnId(key, id);
            uint32_t key_exp_index;
            key >> key_exp_index;
            std::optional<uint32_t> der_index;
            // The key's length tells the two kinds of record apart. After the id, a key holding
            // only 0 is the parent key of expression 0, while a key holding 0 and then 7 is the
            // key derived at index 7 of that expression. Running out of data at the second read is
            // therefore a normal case, not corruption.
            try {
                uint32_t index;
                key >> index;
                // Assigned only after the read has succeeded, so a failed read leaves the optional
                // empty and the record is taken as a parent key.
                der_index = index;
            } catch (const std::ios_base::failure&) {
                // One index only: the parent key of the expression.
            }
            CExtPubKey xpub;
            if (const DBErrors r = ReadCachedXpub(value, xpub, err); r != DBErrors::LOADED_OK) return r;
            if (der_index) {
                cache.CacheDerivedExtPubKey(key_exp_index, *der_index, xpub);
            } else {
                cache.CacheParentExtPubKey(key_exp_index, xpub);
            }
            return DBErrors::LOADED_OK;
        });
    result = WorseOf(result, xpubs.m_code);

    DataStream lh_prefix = DescriptorPrefix(DBKeys::WALLETDESCRIPTORLHCACHE, id);
    const LoadResult last_hardened = LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORLHCACHE, lh_prefix,
        [&id, &cache](CWallet*, DataStream& key, DataStream& value, std::string& err) {
            ReadOwnId(key, id);
            uint32_t key_exp_index;
            // Unlike the records above, these carry a single index: there is one last hardened key
            // for each key expression.
            key >> key_exp_index;
            CExtPubKey xpub;
            if (const DBErrors r = ReadCachedXpub(value, xpub, err); r != DBErrors::LOADED_OK) return r;
            cache.CacheLastHardenedExtPubKey(key_exp_index, xpub);
            return DBErrors::LOADED_OK;
        });
    result = WorseOf(result, last_hardened.m_code);

    DataStream mldsa_prefix = DescriptorPrefix(DBKeys::WALLETDESCRIPTORMLDSACACHE, id);
    const LoadResult mldsa = LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORMLDSACACHE, mldsa_prefix,
        [&id, &cache](CWallet*, DataStream& key, DataStream& value, std::string& err) {
            ReadOwnId(key, id);
            uint32_t index;
            key >> index;
            std::vector<unsigned char> entry;
            value >> entry;
            // The size is checked before the copy below, which takes 32 bytes without looking at
            // the length, and before back(), which needs a vector that is not empty.
            if (entry.size() != MLDSA_CACHE_ENTRY_SIZE) {
                err = "Error reading wallet database: Dilithium descriptor cache record is the wrong size";
                return DBErrors::CORRUPTED;
            }
            uint256 program;
            std::copy(entry.begin(), entry.begin() + 32, program.begin());
            // The program is the first 32 bytes of the entry; the last byte is handed over
            // separately.
            cache.CacheMlDsaProgram(index, program, entry.back());
            return DBErrors::LOADED_OK;
        });
    return WorseOf(result, mldsa.m_code);
}

/** The plain and encrypted private keys of descriptor `id`, into `spkm`. */
DBErrors LoadDescriptorKeys(CWallet* pwallet, DatabaseBatch& batch, const uint256& id,
                            DescriptorScriptPubKeyMan& spkm, DescriptorCounts& counts)
{
    DataStream key_prefix = DescriptorPrefix(DBKeys::WALLETDESCRIPTORKEY, id);
    const LoadResult plain = LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORKEY, key_prefix,
        [&id, &spkm](CWallet*, DataStream& key, DataStream& value, std::string& err) {
            ReadOwnId(key, id);
            CPubKey pubkey;
            key >> Using<PubKeyFormatter>(pubkey);
            if (!pubkey.IsValid()) {
                err = "Error reading wallet database: descriptor unencrypted key CPubKey corrupt";
                return DBErrors::CORRUPTED;
            }
            CPrivKey privkey;
            uint256 checksum;
            value >> privkey >> checksum;
            // The hash covers the public key and then the private key, so damage to either one, or
            // a private key stored beside the wrong public key, shows up here.
            if (Hash(std::span<const unsigned char>{pubkey.begin(), pubkey.size()}, privkey) != checksum) {
                err = "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt";
                return DBErrors::CORRUPTED;
            }
            CKey privkey_obj;
            // The matching checksum stands in for the slow check that the key derives its
            // public key.
            if (!privkey_obj.LoadPrivKey(privkey, pubkey, /*skip_check=*/true)) {
                err = "Error reading wallet database: descriptor unencrypted key CPrivKey corrupt";
                return DBErrors::CORRUPTED;
            }
            // Reached only when the public key, the checksum and the private key have all passed,
            // so a failing record leaves nothing in the manager.
            spkm.LoadPlainKey(pubkey.GetID(), privkey_obj);
            return DBErrors::LOADED_OK;
        });
    // Added up whatever the result code; the total is only logged when the whole load went well
    // enough.
    counts.plain_keys += plain.m_count;

    DataStream ckey_prefix = DescriptorPrefix(DBKeys::WALLETDESCRIPTORCKEY, id);
    const LoadResult encrypted = LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORCKEY, ckey_prefix,
        [&id, &spkm](CWallet*, DataStream& key, DataStream& value, std::string& err) {
            ReadOwnId(key, id);
            CPubKey pubkey;
            key >> Using<PubKeyFormatter>(pubkey);
            if (!pubkey.IsValid()) {
                err = "Error reading wallet database: descriptor encrypted key CPubKey corrupt";
                return DBErrors::CORRUPTED;
            }
            std::vector<unsigned char> secret;
            value >> secret;
            // A manager holding plain keys refuses; the record itself is not at fault.
            (void)spkm.LoadEncryptedKey(pubkey.GetID(), pubkey, secret);
            return DBErrors::LOADED_OK;
        });
    counts.encrypted_keys += encrypted.m_count;
    return WorseOf(plain.m_code, encrypted.m_code);
}

} // namespace

DBErrors LoadDescriptorWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client)
{
    // The callback below asserts the same mutex again, because the thread safety analysis does not
    // carry the lock into a lambda.
    AssertLockHeld(pwallet->m_wallet_mutex);
    DescriptorCounts counts;
    // One pass over the descriptor records drives everything else: for each descriptor the
    // callback runs nested reads for its caches and keys through the same batch, while this outer
    // pass is still under way.
    const LoadResult loaded = LoadRecords(
        pwallet, batch, DBKeys::WALLETDESCRIPTOR,
        [&batch, &counts, last_client](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
            AssertLockHeld(wallet->m_wallet_mutex);
            uint256 id;
            key >> id;
            WalletDescriptor desc;
            // A descriptor that cannot be decoded gets its own error code and a message for the
            // user, instead of being reported as plain corruption.
            try {
                value >> desc;
            } catch (const std::ios_base::failure& e) {
                err = tinyformat::format("Error: Unrecognized descriptor found in wallet %s. ", wallet->m_name);
                err += last_client > CLIENT_VERSION
                           ? "The wallet might have been created on a newer version. "
                           : "The database might be corrupted or the software version is not compatible with "
                             "one of your wallet descriptors. ";
                err += "Please try running the latest software version";
                err = tinyformat::format("%s\nDetails: %s", err, e.what());
                return DBErrors::UNRECOGNIZED_DESCRIPTOR;
            }
            // Checked before a manager is built from the record. The range is half open: [5, 5) is
            // empty and passes, [10, 5) is refused, and [0, 1000) has a width of 1000, which is
            // compared with the limit.
            if (desc.range_start < 0 || desc.range_end < desc.range_start ||
                int64_t{desc.range_end} - desc.range_start > MAX_STORED_DESCRIPTOR_RANGE) {
                err = tinyformat::format("Error: Descriptor %s in wallet %s has the range [%d, %d), which no wallet "
                                         "can have. The wallet file is damaged.",
                                         id.GetHex(), wallet->m_name, desc.range_start, desc.range_end);
                return DBErrors::CORRUPTED;
            }
            DescriptorScriptPubKeyMan& spkm = wallet->LoadDescriptorKeyManager(id, desc);
            // The manager computes the id from the descriptor itself. The caches and keys are
            // looked up under the id from the record's key, so both must agree before any of them
            // is attached.
            if (spkm.GetDescriptorId() != id) {
                err = "The descriptor ID calculated by the wallet differs from the one in DB";
                return DBErrors::CORRUPTED;
            }

            DescriptorCache cache;
            // A bad cache record does not end the work on this descriptor: the keys are still
            // read, and the worse of the two results is returned.
            DBErrors result = LoadDescriptorCache(wallet, batch, id, cache);
            // The wallet is asked for the manager by id, which also proves that it is registered
            // under that id. The cast gives null for a missing manager or one of another kind, and
            // the assertion stops on either.
            auto* registered = dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->KeyManagerById(id));
            Assert(registered);
            registered->ApplyDescriptorCache(cache);
            result = WorseOf(result, LoadDescriptorKeys(wallet, batch, id, *registered, counts));
            // Comes last, once the cache has been applied and the keys have been handed to the
            // manager.
            registered->LoadDescriptorRecords();
            return result;
        });
    counts.descriptors = loaded.m_count;
    // The comparison relies on the error codes being ordered by severity. After a worse result the
    // counts could be incomplete, so no summary is logged.
    if (loaded.m_code <= DBErrors::NONCRITICAL_PROBLEM) {
        pwallet->WalletLogPrintf("Descriptors: %u, Descriptor Keys: %u plaintext, %u encrypted, %u total.\n",
                                 counts.descriptors, counts.plain_keys, counts.encrypted_keys,
                                 counts.plain_keys + counts.encrypted_keys);
    }
    return loaded.m_code;
}

} // namespace wallet

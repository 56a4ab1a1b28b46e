// Loading the legacy key store's records, and refusing them in a descriptor wallet.

#include <wallet/walletdb_load.h>

#include <crypto/hash.h>
#include <script/key.h>
#include <script/pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/bip32.h>
#include <util/tinyformat.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>

#include <map>
#include <string>
#include <vector>

namespace wallet {

namespace {

// The top bit of a BIP 32 child index marks hardened derivation: 0x80000005 is hardened child 5,
// written 5' in a path.
constexpr uint32_t HARDENED{0x80000000};

/** Proves that no legacy record type holds a record, without decoding any. */
DBErrors ProbeLegacyRecords(CWallet* pwallet, DatabaseBatch& batch)
{
    // One key per type is enough: the probe stops at the first record it finds and leaves keys and
    // values undecoded.
    for (const std::string& type : DBKeys::LEGACY_TYPES) {
        const DataStream prefix = RecordPrefix(type);
        std::unique_ptr<DatabaseCursor> cursor =
            batch.GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()});
        // Without a cursor the absence of records cannot be shown, so the load fails instead of
        // assuming that there are none.
        if (!cursor) {
            pwallet->WalletLogPrintf("Error getting database cursor for '%s' records\n", type);
            return DBErrors::CORRUPTED;
        }
        DataStream key;
        DataStream value;
        // Only DONE on the very first step means that the type is empty. Any other status refuses
        // the wallet.
        if (cursor->Next(key, value) != DatabaseCursor::Status::DONE) {
            pwallet->WalletLogPrintf("Error: Unexpected legacy entry found in descriptor wallet %s. The wallet might "
                                     "have been tampered with or created with malicious intent.\n",
                                     pwallet->m_name);
            return DBErrors::UNEXPECTED_LEGACY_RECORD;
        }
    }
    return DBErrors::LOADED_OK;
}

/** Raises the counters of the chain of the metadata's seed to cover its key. */
DBErrors RebuildChainFromMetadata(const CKeyMetadata& meta, std::map<uint160, CHDChain>& chains, std::string& err)
{
    // Metadata that is too old for HD fields, or has no seed or no path, belongs to a key outside
    // any HD chain. That is not an error, and no chain is created for it.
    if (meta.nVersion < CKeyMetadata::VERSION_WITH_HDDATA || meta.hd_seed_id.IsNull() || meta.hdKeypath.empty()) {
        return DBErrors::LOADED_OK;
    }
    uint32_t index = 0;
    bool internal = false;
    // The paths "s" and "m" stand for the seed itself and have no elements to check. They keep
    // index 0 on the external side, so the seed's chain is created with an external counter of at
    // least 1.
    if (meta.hdKeypath != "s" && meta.hdKeypath != "m") {
        std::vector<uint32_t> path;
        // A stored key origin already has the path as numbers; the text form is parsed only when
        // there is none.
        if (meta.has_key_origin) {
            path = meta.key_origin.path;
        } else if (!ParseHDKeypathString(meta.hdKeypath, path)) {
            err = "Error reading wallet database: keymeta with invalid HD keypath";
            return DBErrors::NONCRITICAL_PROBLEM;
        }
        // The accepted shape is m/0'/c'/i', where c is 0 for external and 1 for internal keys. For
        // example m/0'/1'/5' is 0x80000000, 0x80000001, 0x80000005, which gives internal = true
        // and index = 5. Anything else is reported as noncritical and leaves the chains untouched.
        // The length check also has to come before the elements are accessed.
        if (path.size() != 3) {
            err = "Error reading wallet database: keymeta found with unexpected path";
            return DBErrors::NONCRITICAL_PROBLEM;
        }
        if (path[0] != HARDENED) {
            err = tinyformat::format("Unexpected path index of 0x%08x (expected 0x80000000) for the element at index 0", path[0]);
            return DBErrors::NONCRITICAL_PROBLEM;
        }
        if (path[1] != HARDENED && path[1] != (HARDENED | 1)) {
            err = tinyformat::format("Unexpected path index of 0x%08x (expected 0x80000000 or 0x80000001) for the element at "
                            "index 1",
                            path[1]);
            return DBErrors::NONCRITICAL_PROBLEM;
        }
        if ((path[2] & HARDENED) == 0) {
            err = tinyformat::format("Unexpected path index of 0x%08x (expected to be greater than or equal to 0x80000000)",
                            path[2]);
            return DBErrors::NONCRITICAL_PROBLEM;
        }
        internal = path[1] == (HARDENED | 1);
        index = path[2] & ~HARDENED;
    }
    // Keys of one seed share one chain: the first creates it and later ones find it again, so
    // their counters accumulate in the same entry.
    auto [it, inserted] = chains.try_emplace(meta.hd_seed_id);
    CHDChain& chain = it->second;
    if (inserted) {
        // A new chain starts at the base version, and is raised only when an internal key proves
        // that the seed used split chains. A later external key does not lower it, because this
        // runs on insertion only.
        chain.nVersion = CHDChain::VERSION_HD_BASE;
        chain.seed_id = meta.hd_seed_id;
    }
    if (internal) {
        chain.nVersion = CHDChain::VERSION_HD_CHAIN_SPLIT;
        // The counter is the next unused index, one above the highest seen. Records are not sorted
        // by index, so the maximum is needed: index 5 gives 6, and a later index 2 keeps max(6, 3)
        // = 6. The sum cannot wrap, since the hardened bit has been cleared from the index.
        chain.nInternalChainCounter = std::max(chain.nInternalChainCounter, index + 1);
    } else {
        chain.nExternalChainCounter = std::max(chain.nExternalChainCounter, index + 1);
    }
    return DBErrors::LOADED_OK;
}

/** A public key from a record's key stream; false for one that is not valid. */
bool ReadPubKey(DataStream& key, CPubKey& pubkey)
{
    // A key too short to decode throws instead of returning false. Both callers run this inside a
    // try block that turns the exception into a corrupt result.
    key >> Using<PubKeyFormatter>(pubkey);
    return pubkey.IsValid();
}

} // namespace

DBErrors LoadLegacyWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    // A descriptor wallet ends here, so none of the loaders below, which ask for a legacy key
    // manager, run for it.
    if (pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return ProbeLegacyRecords(pwallet, batch);

    // Each record type is read even after an earlier one has failed; the worst code is carried
    // through to the end.
    DBErrors result = DBErrors::LOADED_OK;

    // The active HD chain has to be loaded before the key metadata is evaluated, because the
    // chains rebuilt from that metadata are compared with the active seed.
    const LoadResult hd_chain = LoadRecords(pwallet, batch, DBKeys::HDCHAIN,
                                            [](CWallet* wallet, DataStream&, DataStream& value, std::string& err) {
                                                AssertLockHeld(wallet->m_wallet_mutex);
                                                try {
                                                    CHDChain chain;
                                                    value >> chain;
                                                    wallet->EnsureLegacyDataKeyManager()->LoadActiveHDChain(chain);
                                                } catch (const std::exception& e) {
                                                    // A message that has already been set is more
                                                    // specific than the exception's text, so it is kept.
                                                    if (err.empty()) err = e.what();
                                                    return DBErrors::CORRUPTED;
                                                }
                                                return DBErrors::LOADED_OK;
                                            });
    result = WorseOf(result, hd_chain.m_code);

    const LoadResult plain_keys = LoadRecords(
        pwallet, batch, DBKeys::KEY, [](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
            AssertLockHeld(wallet->m_wallet_mutex);
            try {
                CPubKey pubkey;
                if (!ReadPubKey(key, pubkey)) {
                    err = "Error reading wallet database: CPubKey corrupt";
                    return DBErrors::CORRUPTED;
                }
                CPrivKey privkey;
                value >> privkey;
                uint256 checksum;
                // The checksum is optional: a record that ends after the private key leaves it
                // null, as it was constructed.
                if (!value.empty()) value >> checksum;
                bool skip_check = false;
                if (!checksum.IsNull()) {
                    if (Hash(std::span<const unsigned char>{pubkey.begin(), pubkey.size()}, privkey) != checksum) {
                        err = "Error reading wallet database: CPubKey/CPrivKey corrupt";
                        return DBErrors::CORRUPTED;
                    }
                    // With a matching checksum the slow derivation of the public key from the
                    // private key is skipped. Without one, LoadPrivKey does the full check, so
                    // each key is verified in one way or the other.
                    skip_check = true;
                }
                CKey secret;
                if (!secret.LoadPrivKey(privkey, pubkey, skip_check)) {
                    err = "Error reading wallet database: CPrivKey corrupt";
                    return DBErrors::CORRUPTED;
                }
                if (!wallet->EnsureLegacyDataKeyManager()->LoadKey(secret, pubkey)) {
                    err = "Error reading wallet database: LegacyDataSPKM::LoadKey failed";
                    return DBErrors::CORRUPTED;
                }
            } catch (const std::exception& e) {
                if (err.empty()) err = e.what();
                return DBErrors::CORRUPTED;
            }
            return DBErrors::LOADED_OK;
        });
    result = WorseOf(result, plain_keys.m_code);

    const LoadResult crypted_keys = LoadRecords(
        pwallet, batch, DBKeys::CRYPTED_KEY, [](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
            AssertLockHeld(wallet->m_wallet_mutex);
            try {
                CPubKey pubkey;
                if (!ReadPubKey(key, pubkey)) {
                    err = "Error reading wallet database: CPubKey corrupt";
                    return DBErrors::CORRUPTED;
                }
                std::vector<unsigned char> secret;
                value >> secret;
                bool checksum_valid = false;
                // Here too the checksum may be absent. The secret is still encrypted, so without a
                // checksum nothing can be verified at this point.
                if (!value.empty()) {
                    uint256 checksum;
                    value >> checksum;
                    if (Hash(secret) != checksum) {
                        err = "Error reading wallet database: Encrypted key corrupt";
                        return DBErrors::CORRUPTED;
                    }
                    checksum_valid = true;
                }
                // The flag tells the manager whether the ciphertext was verified here; a missing
                // checksum passes false, while a wrong one has already been refused above.
                if (!wallet->EnsureLegacyDataKeyManager()->LoadCryptedKey(pubkey, secret, checksum_valid)) {
                    err = "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed";
                    return DBErrors::CORRUPTED;
                }
            } catch (const std::exception& e) {
                if (err.empty()) err = e.what();
                return DBErrors::CORRUPTED;
            }
            return DBErrors::LOADED_OK;
        });
    result = WorseOf(result, crypted_keys.m_code);

    const LoadResult scripts = LoadRecords(
        pwallet, batch, DBKeys::CSCRIPT, [](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
            AssertLockHeld(wallet->m_wallet_mutex);
            uint160 script_id;
            key >> script_id;
            CScript script;
            value >> script;
            if (!wallet->EnsureLegacyDataKeyManager()->LoadCScript(script)) {
                err = "Error reading wallet database: LegacyDataSPKM::LoadCScript failed";
                // Milder than for the keys: a script that the manager does not take leaves the
                // wallet loadable.
                return DBErrors::NONCRITICAL_PROBLEM;
            }
            return DBErrors::LOADED_OK;
        });
    result = WorseOf(result, scripts.m_code);

    // Encrypted keys written by these two clients need the file rewritten.
    if (crypted_keys.m_count > 0 && (last_client == 40000 || last_client == 50000)) {
        result = WorseOf(result, DBErrors::REWRITE_REQUIRED);
    }

    // Filled by the callback below, one chain per seed found in the metadata, and handed to the
    // manager only after all metadata has been read, when the counters are final.
    std::map<uint160, CHDChain> rebuilt_chains;
    const LoadResult key_meta =
        LoadRecords(pwallet, batch, DBKeys::KEYMETA,
                    [&rebuilt_chains](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
                        AssertLockHeld(wallet->m_wallet_mutex);
                        CPubKey pubkey;
                        key >> Using<PubKeyFormatter>(pubkey);
                        CKeyMetadata meta;
                        value >> meta;
                        // The metadata is stored before the chain is rebuilt, so a key with an
                        // unusual path keeps its metadata and only adds a noncritical result.
                        wallet->EnsureLegacyDataKeyManager()->LoadKeyMetadataEntry(pubkey.GetID(), meta);
                        return RebuildChainFromMetadata(meta, rebuilt_chains, err);
                    });
    result = WorseOf(result, key_meta.m_code);

    if (!rebuilt_chains.empty()) {
        if (LegacyDataSPKM* spkm = pwallet->LegacyDataKeyManager()) {
            const uint160 active_seed = spkm->ActiveHDChain().seed_id;
            for (const auto& [seed_id, chain] : rebuilt_chains) {
                // The active chain came from its own record, with its own counters, so the copy
                // rebuilt for the same seed is dropped. Chains of other seeds are kept as
                // inactive.
                if (seed_id != active_seed) spkm->AddInactiveHDChain(chain);
            }
        } else {
            pwallet->WalletLogPrintf("Inactive HD Chains found but no Legacy ScriptPubKeyMan\n");
            result = DBErrors::CORRUPTED;
        }
    }

    const LoadResult watched = LoadRecords(pwallet, batch, DBKeys::WATCHS,
                                           [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
                                               AssertLockHeld(wallet->m_wallet_mutex);
                                               CScript script;
                                               key >> script;
                                               uint8_t flag;
                                               value >> flag;
                                               // The flag is the character '1', not the number 1. A
                                               // record with any other value is skipped without an
                                               // error.
                                               if (flag == '1')
                                                   wallet->EnsureLegacyDataKeyManager()->AddWatchedScript(script);
                                               return DBErrors::LOADED_OK;
                                           });
    result = WorseOf(result, watched.m_code);

    const LoadResult watch_meta = LoadRecords(
        pwallet, batch, DBKeys::WATCHMETA, [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
            AssertLockHeld(wallet->m_wallet_mutex);
            CScript script;
            key >> script;
            CKeyMetadata meta;
            value >> meta;
            // Metadata of a watched script is filed under the script's id, as there is no public
            // key to take an id from.
            wallet->EnsureLegacyDataKeyManager()->LoadScriptMetadataEntry(CScriptID{script}, meta);
            return DBErrors::LOADED_OK;
        });
    result = WorseOf(result, watch_meta.m_code);

    const LoadResult pool = LoadRecords(pwallet, batch, DBKeys::POOL,
                                        [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
                                            AssertLockHeld(wallet->m_wallet_mutex);
                                            int64_t index;
                                            key >> index;
                                            CKeyPool entry;
                                            value >> entry;
                                            wallet->EnsureLegacyDataKeyManager()->LoadKeypoolEntry(index, entry);
                                            return DBErrors::LOADED_OK;
                                        });
    result = WorseOf(result, pool.m_code);

    // The default key is only checked: a valid one is not stored anywhere, while one that cannot
    // be decoded or is invalid makes the wallet corrupt.
    const LoadResult default_key = LoadRecords(pwallet, batch, DBKeys::DEFAULTKEY,
        [](CWallet*, DataStream&, DataStream& value, std::string& err) {
            CPubKey pubkey;
            try {
                value >> Using<PubKeyFormatter>(pubkey);
            } catch (const std::exception& e) {
                err = e.what();
                return DBErrors::CORRUPTED;
            }
            if (!pubkey.IsValid()) {
                err = "Error reading wallet database: Default Key corrupt";
                return DBErrors::CORRUPTED;
            }
            return DBErrors::LOADED_OK;
        });
    result = WorseOf(result, default_key.m_code);

    // The callback reads neither key nor value: the mere presence of one such record fails the
    // load.
    const LoadResult old_keys = LoadRecords(pwallet, batch, DBKeys::OLD_KEY,
        [](CWallet*, DataStream&, DataStream&, std::string& err) {
            err = "Found unsupported 'wkey' record, try loading with version 0.18";
            return DBErrors::LOAD_FAILED;
        });
    result = WorseOf(result, old_keys.m_code);

    // As with the codes carried above, this relies on severity order: only a clean load or one
    // with noncritical problems is summarised and has its birth time adjusted.
    if (result <= DBErrors::NONCRITICAL_PROBLEM) {
        pwallet->WalletLogPrintf("Legacy Wallet Keys: %u plaintext, %u encrypted, %u w/ metadata, %u total.\n",
                                 plain_keys.m_count, crypted_keys.m_count, key_meta.m_count,
                                 plain_keys.m_count + crypted_keys.m_count);
        // Keys without metadata have unknown birth times: rescans must start at the beginning.
        const int with_keys = plain_keys.m_count + crypted_keys.m_count + watched.m_count;
        // Key metadata and watched script metadata are added up to match the keys and scripts
        // above. With 10 plain keys, 2 watched scripts and 11 metadata records, 12 differs from
        // 11, so at least one entry lacks metadata.
        const int with_meta = key_meta.m_count + watch_meta.m_count;
        if (pwallet->IsLegacyWallet() && with_keys != with_meta) {
            // Takes the manager's own lock.
            if (LegacyScriptPubKeyMan* spkm = pwallet->LegacyKeyManager()) spkm->NoteKeyCreationTime(1);
        }
    }
    return result;
}

} // namespace wallet

/*
 * Defines the record type strings, the two sets that group them, the flag-name map and the byte
 * conversion for extended public keys. The sets copy the strings during static initialization,
 * which runs top to bottom within one source file, so each string has to be defined above the
 * sets. Initializers of globals in other source files can't count on any of these objects being
 * built yet.
 */
#include <wallet/walletdb_records.h>

namespace wallet {
namespace DBKeys {
const std::string ACENTRY{"acentry"};
const std::string ACTIVEEXTERNALSPK{"activeexternalspk"};
const std::string ACTIVEINTERNALSPK{"activeinternalspk"};
const std::string BESTBLOCK{"bestblock"};
const std::string BESTBLOCK_NOMERKLE{"bestblock_nomerkle"};
const std::string CRYPTED_KEY{"ckey"};
const std::string CSCRIPT{"cscript"};
const std::string DEFAULTKEY{"defaultkey"};
const std::string DESTDATA{"destdata"};
const std::string FLAGS{"flags"};
const std::string HDCHAIN{"hdchain"};
const std::string KEYMETA{"keymeta"};
const std::string KEY{"key"};
const std::string LOCKED_UTXO{"lockedutxo"};
const std::string MASTER_KEY{"mkey"};
const std::string MINVERSION{"minversion"};
const std::string NAME{"name"};
const std::string OLD_KEY{"wkey"};
const std::string ORDERPOSNEXT{"orderposnext"};
const std::string POOL{"pool"};
const std::string PURPOSE{"purpose"};
const std::string SETTINGS{"settings"};
const std::string TX{"tx"};
const std::string VERSION{"version"};
const std::string WALLETDESCRIPTOR{"walletdescriptor"};
const std::string WALLETDESCRIPTORCACHE{"walletdescriptorcache"};
const std::string WALLETDESCRIPTORLHCACHE{"walletdescriptorlhcache"};
const std::string WALLETDESCRIPTORMLDSACACHE{"walletdescriptormldsacache"};
const std::string WALLETDESCRIPTORCKEY{"walletdescriptorckey"};
const std::string WALLETDESCRIPTORKEY{"walletdescriptorkey"};
const std::string WATCHMETA{"watchmeta"};
const std::string WATCHS{"watchs"};

// Kept by hand: nothing links a new constant to this set, so a new record type must be added here
// as well as declared.
const std::set<std::string> ALL_TYPES{
    ACENTRY, ACTIVEEXTERNALSPK, ACTIVEINTERNALSPK, BESTBLOCK, BESTBLOCK_NOMERKLE, CRYPTED_KEY, CSCRIPT,
    DEFAULTKEY, DESTDATA, FLAGS, HDCHAIN, KEYMETA, KEY, LOCKED_UTXO, MASTER_KEY, MINVERSION, NAME, OLD_KEY,
    ORDERPOSNEXT, POOL, PURPOSE, SETTINGS, TX, VERSION, WALLETDESCRIPTOR, WALLETDESCRIPTORCACHE,
    WALLETDESCRIPTORLHCACHE, WALLETDESCRIPTORMLDSACACHE, WALLETDESCRIPTORCKEY, WALLETDESCRIPTORKEY, WATCHMETA,
    WATCHS};

// MASTER_KEY is absent although CRYPTED_KEY is present, so these types alone don't cover
// everything an encrypted legacy wallet stores.
const std::set<std::string> LEGACY_TYPES{CRYPTED_KEY, CSCRIPT, DEFAULTKEY, HDCHAIN, KEYMETA,
                                         KEY,         OLD_KEY, POOL,       WATCHMETA, WATCHS};
} // namespace DBKeys

// Holds the same seven flags as KNOWN_WALLET_FLAGS; a new flag has to be entered in both.
const std::map<std::string, WalletFlags> WALLET_FLAG_MAP{
    {"avoid_reuse", WALLET_FLAG_AVOID_REUSE},
    {"key_origin_metadata", WALLET_FLAG_KEY_ORIGIN_METADATA},
    {"last_hardened_xpub_cached", WALLET_FLAG_LAST_HARDENED_XPUB_CACHED},
    {"disable_private_keys", WALLET_FLAG_DISABLE_PRIVATE_KEYS},
    {"blank", WALLET_FLAG_BLANK_WALLET},
    {"descriptor_wallet", WALLET_FLAG_DESCRIPTORS},
    {"external_signer", WALLET_FLAG_EXTERNAL_SIGNER},
};

std::vector<unsigned char> EncodeExtPubKeyRecord(const CExtPubKey& xpub)
{
    // Encode receives a bare pointer and no length, so the buffer must have its full size
    // beforehand.
    std::vector<unsigned char> out(CExtPubKey::ENCODED_SIZE);
    xpub.Encode(out.data());
    return out;
}

bool DecodeExtPubKeyRecord(std::span<const unsigned char> bytes, CExtPubKey& xpub)
{
    // Decode can't see the length either: 73 bytes would be read past their end, and 75 would lose
    // the last one unnoticed. On false, xpub is left untouched.
    if (bytes.size() != CExtPubKey::ENCODED_SIZE) return false;
    xpub.Decode(bytes.data());
    return true;
}

} // namespace wallet

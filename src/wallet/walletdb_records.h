#ifndef HALMIRET_WALLET_WALLETDB_RECORDS_H
#define HALMIRET_WALLET_WALLETDB_RECORDS_H

// The byte layout of the wallet's records.
//
// A wallet file is one flat table of key/value byte strings. A record's key is its type string
// (CompactSize length, then the characters) followed directly by the key fields; its value is
// the value fields in order; nothing separates fields. Because every key opens with the
// length-prefixed type string, a prefix of the serialized type (and, for descriptor records, the
// 32-byte descriptor id after it) visits exactly the records of one type (or one descriptor), and
// the prefix for "key" does not catch "keymeta".
//
// Layouts (key fields | value):
//   "name"/"purpose"   address (string)                   | string
//   "destdata"         address; "used" or "rr"+id        | string ("1" for "used")
//   "tx"               txid                               | CWalletTx (wallet/transaction.h)
//   "key"              CPubKey                            | CPrivKey; dSHA256(pubkey || privkey)
//   "ckey"             CPubKey                            | byte vector; dSHA256(vector)
//   "mkey"             uint32 id                          | CMasterKey (wallet/crypter.h)
//   "keymeta"          CPubKey                            | CKeyMetadata
//   "watchmeta"        CScript                            | CKeyMetadata
//   "watchs"           CScript                            | uint8 '1'
//   "cscript"          uint160                            | CScript
//   "pool"             int64 index                        | CKeyPool
//   "hdchain"          -                                  | CHDChain
//   "defaultkey"       -                                  | CPubKey (read only)
//   "bestblock"        -                                  | CBlockLocator, always written empty
//   "bestblock_nomerkle" -                                | CBlockLocator
//   "orderposnext"     -                                  | int64
//   "minversion"/"version" -                              | int32
//   "flags"            -                                  | uint64
//   "activeexternalspk"/"activeinternalspk" uint8 output type | uint256 manager id
//   "lockedutxo"       txid; uint32 n                     | uint8 '1'
//   "walletdescriptor" uint256 id                         | WalletDescriptor (wallet/walletutil.h)
//   "walletdescriptorcache" id; uint32 key exp [; uint32 derivation index] | 74-byte xpub vector
//   "walletdescriptorlhcache" id; uint32 key exp          | 74-byte xpub vector
//   "walletdescriptormldsacache" id; uint32 cache index   | 33-byte vector: key hash, then tag
//   "walletdescriptorkey"  id; CPubKey                    | CPrivKey; dSHA256(pubkey || privkey)
//   "walletdescriptorckey" id; CPubKey                    | byte vector
// The parent and derived forms of "walletdescriptorcache" differ only in the trailing 4 bytes.

#include <script/extpubkey.h>
#include <script/keyorigin.h>
#include <script/pubkey.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace wallet {

/** The record type strings, exactly as stored. */
namespace DBKeys {
extern const std::string ACENTRY;
extern const std::string ACTIVEEXTERNALSPK;
extern const std::string ACTIVEINTERNALSPK;
extern const std::string BESTBLOCK;
extern const std::string BESTBLOCK_NOMERKLE;
extern const std::string CRYPTED_KEY;
extern const std::string CSCRIPT;
extern const std::string DEFAULTKEY;
extern const std::string DESTDATA;
extern const std::string FLAGS;
extern const std::string HDCHAIN;
extern const std::string KEYMETA;
extern const std::string KEY;
extern const std::string LOCKED_UTXO;
extern const std::string MASTER_KEY;
extern const std::string MINVERSION;
extern const std::string NAME;
extern const std::string OLD_KEY;
extern const std::string ORDERPOSNEXT;
extern const std::string POOL;
extern const std::string PURPOSE;
extern const std::string SETTINGS;
extern const std::string TX;
extern const std::string VERSION;
extern const std::string WALLETDESCRIPTOR;
extern const std::string WALLETDESCRIPTORCACHE;
extern const std::string WALLETDESCRIPTORLHCACHE;
extern const std::string WALLETDESCRIPTORMLDSACACHE;
extern const std::string WALLETDESCRIPTORCKEY;
extern const std::string WALLETDESCRIPTORKEY;
extern const std::string WATCHMETA;
extern const std::string WATCHS;

/** Every type string above (32). */
extern const std::set<std::string> ALL_TYPES;
/** The types only a legacy key store writes or reads. */
extern const std::set<std::string> LEGACY_TYPES;
} // namespace DBKeys

/** Wallet flag bits (the "flags" record). */
enum WalletFlags : uint64_t {
    WALLET_FLAG_AVOID_REUSE = uint64_t{1} << 0,
    WALLET_FLAG_KEY_ORIGIN_METADATA = uint64_t{1} << 1,
    WALLET_FLAG_LAST_HARDENED_XPUB_CACHED = uint64_t{1} << 2,
    WALLET_FLAG_DISABLE_PRIVATE_KEYS = uint64_t{1} << 32,
    WALLET_FLAG_BLANK_WALLET = uint64_t{1} << 33,
    WALLET_FLAG_DESCRIPTORS = uint64_t{1} << 34,
    WALLET_FLAG_EXTERNAL_SIGNER = uint64_t{1} << 35,
};

inline constexpr uint64_t KNOWN_WALLET_FLAGS = WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_KEY_ORIGIN_METADATA |
                                               WALLET_FLAG_LAST_HARDENED_XPUB_CACHED |
                                               WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET |
                                               WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER;

/** Flag names to bits, ordered by name. */
extern const std::map<std::string, WalletFlags> WALLET_FLAG_MAP;

/** `CPubKey` as a CompactSize length and the bytes. A reader keeps a length above 65 as skipped
 *  bytes and an invalid key; a length up to 65 is read and gives an invalid key unless it is the
 *  length the first byte announces. */
struct PubKeyFormatter {
    template <typename Stream>
    static void Ser(Stream& s, const CPubKey& key)
    {
        WriteCompactSize(s, key.size());
        s.write(std::as_bytes(std::span{key.begin(), key.size()}));
    }
    template <typename Stream>
    static void Unser(Stream& s, CPubKey& key)
    {
        const uint64_t len = ReadCompactSize(s);
        if (len > CPubKey::SIZE) {
            s.ignore(len);
            key = CPubKey{};
            return;
        }
        std::array<unsigned char, CPubKey::SIZE> buf{};
        s.read(std::as_writable_bytes(std::span{buf.data(), static_cast<size_t>(len)}));
        key.Set(std::span<const unsigned char>{buf.data(), static_cast<size_t>(len)});
    }
};

/** Metadata of a legacy key or watch-only script ("keymeta", "watchmeta"). */
class CKeyMetadata
{
public:
    static constexpr int32_t VERSION_BASIC = 1;
    static constexpr int32_t VERSION_WITH_HDDATA = 10;
    static constexpr int32_t VERSION_WITH_KEY_ORIGIN = 12;
    static constexpr int32_t CURRENT_VERSION = VERSION_WITH_KEY_ORIGIN;

    int32_t nVersion{CURRENT_VERSION};
    int64_t nCreateTime{0}; //!< 0 means unknown
    std::string hdKeypath;
    uint160 hd_seed_id;
    KeyOriginInfo key_origin;
    bool has_key_origin{false};
    //! The byte that versions 2 to 9 carry; kept and written back, its meaning unknown here.
    uint8_t legacy_byte{0};

    CKeyMetadata() = default;
    explicit CKeyMetadata(int64_t create_time) : nCreateTime{create_time} {}

    SERIALIZE_METHODS(CKeyMetadata, obj)
    {
        READWRITE(obj.nVersion, obj.nCreateTime);
        if (obj.nVersion >= VERSION_WITH_HDDATA) {
            READWRITE(obj.hdKeypath, obj.hd_seed_id);
        } else if (obj.nVersion >= 2) {
            READWRITE(obj.legacy_byte);
        }
        if (obj.nVersion >= VERSION_WITH_KEY_ORIGIN) {
            READWRITE(std::span{obj.key_origin.fingerprint}, obj.key_origin.path, obj.has_key_origin);
        }
    }

    friend bool operator==(const CKeyMetadata&, const CKeyMetadata&) = default;
};

/** A legacy key-pool entry ("pool"). */
class CKeyPool
{
public:
    //! Written in front of every entry; ignored when read.
    static constexpr int32_t WRITTEN_VERSION = 259900;

    int64_t nTime{0};
    CPubKey vchPubKey;
    bool fInternal{false};
    bool m_pre_split{false};

    CKeyPool() = default;
    CKeyPool(const CPubKey& pubkey, bool internal) : vchPubKey{pubkey}, fInternal{internal} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << WRITTEN_VERSION << nTime << Using<PubKeyFormatter>(vchPubKey) << fInternal << m_pre_split;
    }
    /** The two flags are optional: a value that ends before either reads it as false. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        int32_t version;
        s >> version >> nTime >> Using<PubKeyFormatter>(vchPubKey);
        fInternal = false;
        m_pre_split = false;
        if (s.empty()) return;
        s >> fInternal;
        if (s.empty()) return;
        s >> m_pre_split;
    }
};

/** A legacy HD chain ("hdchain"). */
class CHDChain
{
public:
    static constexpr int32_t VERSION_HD_BASE = 1;
    static constexpr int32_t VERSION_HD_CHAIN_SPLIT = 2;
    static constexpr int32_t CURRENT_VERSION = VERSION_HD_CHAIN_SPLIT;

    int32_t nVersion{CURRENT_VERSION};
    uint32_t nExternalChainCounter{0};
    uint160 seed_id;
    uint32_t nInternalChainCounter{0};
    //! Memory only: the key-pool indexes up to which a retired chain's keys must be kept derived.
    int64_t m_next_external_index{0};
    int64_t m_next_internal_index{0};

    SERIALIZE_METHODS(CHDChain, obj)
    {
        READWRITE(obj.nVersion, obj.nExternalChainCounter, obj.seed_id);
        if (obj.nVersion >= VERSION_HD_CHAIN_SPLIT) READWRITE(obj.nInternalChainCounter);
    }

    friend bool operator==(const CHDChain&, const CHDChain&) = default;
};

/** The 74-byte stored form of an extended public key. */
std::vector<unsigned char> EncodeExtPubKeyRecord(const CExtPubKey& xpub);
/** Reads a stored extended public key; false unless exactly 74 bytes. */
[[nodiscard]] bool DecodeExtPubKeyRecord(std::span<const unsigned char> bytes, CExtPubKey& xpub);

/** Size of the "walletdescriptormldsacache" value: 32-byte key hash, then the tag byte. */
inline constexpr size_t MLDSA_CACHE_ENTRY_SIZE = 33;

} // namespace wallet

#endif // HALMIRET_WALLET_WALLETDB_RECORDS_H

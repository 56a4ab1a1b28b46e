// The key dump file: its writer (the lines of one legacy wallet) and its line reader.

#include <wallet/rpc/keydump.h>

#include <script/addresstype.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <util/bip32.h>
#include <util/clientversion.h>
#include <util/secure_wipe.h>
#include <util/hex.h>
#include <util/isodate.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <wallet/addressbook.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

namespace wallet {

namespace {

constexpr char HEX_DIGITS[]{"0123456789abcdef"};

/** 9 * (code / 64) + code % 16, kept to eight bits: 0-9 for digits, 10-15 for a-f in either
 *  case. Other characters give some value rather than an error, as files in the wild expect. */
unsigned HexNibble(unsigned char c) { return static_cast<uint8_t>(9 * (c / 64) + c % 16); }

/** The fields of a line, split at every single blank (two blanks make an empty field). */
std::vector<std::string_view> SplitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t begin = 0;
    while (true) {
        const size_t blank = line.find(' ', begin);
        fields.push_back(line.substr(begin, blank == std::string_view::npos ? std::string_view::npos : blank - begin));
        if (blank == std::string_view::npos) return fields;
        begin = blank + 1;
    }
}

int64_t ReadTime(std::string_view text) { return ParseIsoDateTime(text).value_or(0); }

/** The address-book entry LookupAddressBookEntry(dest, allow_change=false) gives for
 *  DestinationForKeyId(id, compressed), for keys visited in ascending id order: one forward walk
 *  of the book per destination kind instead of a search per key. Destinations of one kind built
 *  from ascending key ids are ascending in the book's own order (kind first, then the hash). */
class KeyLabelWalk
{
public:
    explicit KeyLabelWalk(const std::map<CTxDestination, AddressBookEntry>& book) : m_book{book} {}

    const AddressBookEntry* Next(const CKeyID& id, bool compressed)
    {
        const CTxDestination dest = DestinationForKeyId(id, compressed);
        std::optional<Iterator>& cursor = m_cursors[dest.index()];
        if (!cursor) cursor = m_book.lower_bound(dest);
        Iterator& it = *cursor;
        while (it != m_book.end() && it->first < dest) ++it;
        if (it == m_book.end() || it->first != dest || it->second.IsChange()) return nullptr;
        return &it->second;
    }

private:
    using Iterator = std::map<CTxDestination, AddressBookEntry>::const_iterator;
    const std::map<CTxDestination, AddressBookEntry>& m_book;
    std::array<std::optional<Iterator>, std::variant_size_v<CTxDestination>> m_cursors;
};

/** Appends the " # addr=" list of a key known by its id to `line`, given its address-book entry
 *  (or null). Only an unlabelled key under a non-ML-DSA default type needs its public key
 *  looked up. */
void AppendKeyAddresses(const CWallet& wallet, const LegacyScriptPubKeyMan& spkm, const CKeyID& id, bool compressed,
                        const AddressBookEntry* entry, std::string& line)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // DestinationsForKey gives one destination; built from the id it costs no hashing.
    if (entry) {
        line.append(DestinationToAddress(DestinationForKeyId(id, compressed)));
        return;
    }
    // A key of this kind has no ML-DSA address; the list stays empty then.
    if (OutputTypeIsDilithium(wallet.m_default_address_type)) return;
    CPubKey pubkey;
    if (spkm.GetPubKey(id, pubkey)) {
        line.append(DestinationToAddress(GetDestinationForKey(pubkey, wallet.m_default_address_type)));
    }
}

/** The ISO text of a time; keys made together share their second, so the last one is kept. */
class IsoTimeCache
{
public:
    const std::string& operator()(int64_t time)
    {
        if (!m_valid || time != m_time) {
            m_text = FormatIsoDateTime(time);
            m_time = time;
            m_valid = true;
        }
        return m_text;
    }

private:
    bool m_valid{false};
    int64_t m_time{0};
    std::string m_text;
};

} // namespace

std::string EncodeDumpLabel(std::string_view label)
{
    std::string out;
    out.reserve(label.size());
    for (const char ch : label) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x80 || c == '%') {
            out += '%';
            out += HEX_DIGITS[c >> 4];
            out += HEX_DIGITS[c & 0x0f];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string DecodeDumpLabel(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && text.size() - i >= 3) {
            const unsigned value = (HexNibble(text[i + 1]) << 4) | HexNibble(text[i + 2]);
            out += static_cast<char>(value & 0xff);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void ParseWalletDumpLine(std::string_view line, WalletDumpEntries& entries)
{
    if (line.empty() || line[0] == '#') return;
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 2) return;

    CKey key = DecodeSecret(std::string{fields[0]});
    if (key.IsValid()) {
        DumpedKey& dumped = entries.keys.emplace_back();
        dumped.key = std::move(key);
        dumped.time = ReadTime(fields[1]);
        // Unless a field says otherwise, a key gets the empty label.
        dumped.labelled = true;
        for (size_t i = 2; i < fields.size(); ++i) {
            const std::string_view field = fields[i];
            if (field.starts_with('#')) break;
            if (field == "change=1" || field == "reserve=1") dumped.labelled = false;
            if (field.starts_with("label=")) {
                dumped.label = DecodeDumpLabel(field.substr(6));
                dumped.labelled = true;
            }
        }
        return;
    }
    if (IsHexString(fields[0])) {
        const std::vector<unsigned char> bytes = ParseHex(fields[0]);
        entries.scripts.push_back({CScript(bytes.begin(), bytes.end()), ReadTime(fields[1])});
    }
}

DumpLineRead ReadDumpLine(std::istream& in, WipedString& line, size_t max)
{
    line.clear();
    std::streambuf& buf = *in.rdbuf();
    bool any = false;
    while (true) {
        const int c = buf.sbumpc();
        if (c == std::char_traits<char>::eof()) return any ? DumpLineRead::OK : DumpLineRead::END;
        any = true;
        if (c == '\n') return DumpLineRead::OK;
        if (line.size() >= max) return DumpLineRead::TOO_LONG;
        line.push_back(static_cast<char>(c));
    }
}

bool WriteWalletKeyDump(const CWallet& wallet, const LegacyScriptPubKeyMan& spkm,
                        const std::vector<std::pair<CKeyID, int64_t>>& birth_times, int64_t block_time,
                        NewSecretFile& file)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    // One state of the store for the whole file.
    LOCK(spkm.StoreLock());
    const CKeyID seed_id{spkm.ActiveHDChain().seed_id};
    const std::set<CScriptID> script_ids = spkm.ListScriptIds();
    const std::map<CKeyID, CKeyMetadata>& key_metadata = spkm.KeyMetadataWhileLocked();
    const LegacyDataSPKM::ScriptIdMetadata script_metadata = spkm.ScriptMetadataMap();

    struct Entry {
        int64_t time;
        CKeyID id;
        const CKeyMetadata* meta; //!< null for a key without metadata
        const CKey* key;          //!< the stored key, or null when only GetKey can give it
        const AddressBookEntry* label; //!< its label's entry, when `key` is set
        bool operator<(const Entry& other) const { return std::tie(time, id) < std::tie(other.time, other.id); }
    };
    std::vector<Entry> order;
    order.reserve(birth_times.size());
    // The store's keys, the birth times, the metadata and the address book's key-hash entries are
    // all in key id order: one merged walk finds each key's time, metadata, key and label, with
    // no search per key.
    auto next_birth = birth_times.begin();
    auto next_meta = key_metadata.begin();
    KeyLabelWalk labels{wallet.m_address_book};
    spkm.ForEachKeyWhileLocked([&](const CKeyID& id, const CKey* key) {
        while (next_birth != birth_times.end() && next_birth->first < id) ++next_birth;
        if (next_birth == birth_times.end() || next_birth->first != id) return;
        while (next_meta != key_metadata.end() && next_meta->first < id) ++next_meta;
        const bool found = next_meta != key_metadata.end() && next_meta->first == id;
        const AddressBookEntry* label = key ? labels.Next(id, key->IsCompressed()) : nullptr;
        order.push_back({next_birth->second, id, found ? &next_meta->second : nullptr, key, label});
    });
    std::sort(order.begin(), order.end());

    if (!file.Append(tinyformat::format("# Wallet dump created by %s %s\n", "Halmiret", FullVersionString())) ||
        !file.Append(tinyformat::format("# * Created on %s\n", FormatIsoDateTime(GetTimeSeconds()))) ||
        !file.Append(tinyformat::format("# * Best block at time of backup was %i (%s),\n", wallet.GetLastBlockHeight(),
                                        wallet.GetLastBlockHash().ToString())) ||
        !file.Append(tinyformat::format("#   mined on %s\n", FormatIsoDateTime(block_time))) || !file.Append("\n")) {
        return false;
    }

    // One locked buffer for every line that carries a secret.
    SecureString line;
    line.reserve(256);
    CKey key;
    if (!seed_id.IsNull() && spkm.GetKey(seed_id, key)) {
        CExtKey master;
        master.SetMasterSeed(std::as_bytes(std::span{key.begin(), key.size()}));
        std::string text = EncodeExtendedKey(master);
        line.assign("# extended private masterkey: ");
        line.append(text);
        SecureWipe(text.data(), text.size());
        line.append("\n\n");
        if (!file.Append(std::string_view{line.data(), line.size()})) return false;
    }

    IsoTimeCache iso_time;
    std::string addresses;
    for (const auto& [time, id, meta, stored, stored_label] : order) {
        if (!stored && !spkm.GetKey(id, key)) continue;
        const CKey& secret_key = stored ? *stored : key;
        const AddressBookEntry* labelled =
            stored ? stored_label
                   : wallet.LookupAddressBookEntry(DestinationForKeyId(id, key.IsCompressed()), /*allow_change=*/false);
        addresses.clear();
        AppendKeyAddresses(wallet, spkm, id, secret_key.IsCompressed(), labelled, addresses);

        line.clear();
        AppendSecret(secret_key, line);
        line.append(" ");
        line.append(iso_time(time));
        line.append(" ");
        if (labelled) {
            line.append("label=").append(EncodeDumpLabel(labelled->GetLabel()));
        } else if (id == seed_id) {
            line.append("hdseed=1");
        } else if (spkm.PoolIndexOfKey(id)) {
            line.append("reserve=1");
        } else if (meta && meta->hdKeypath == "s") {
            line.append("inactivehdseed=1");
        } else {
            line.append("change=1");
        }
        if (meta && meta->has_key_origin) {
            const CKeyMetadata& m = *meta;
            line.append(" hdkeypath=").append(HDKeypathToStringWithRoot(m.key_origin.path, /*apostrophe=*/true));
            if (!m.hd_seed_id.IsNull() && !(m.hdKeypath == "s" && CKeyID{m.hd_seed_id} == id)) {
                line.append(" hdseedid=").append(m.hd_seed_id.ToHex());
            }
        }
        line.append(" # addr=").append(addresses).append("\n");
        if (!file.Append(std::string_view{line.data(), line.size()})) return false;
    }
    if (!file.Append("\n")) return false;

    for (const CScriptID& id : script_ids) {
        CScript script;
        if (!spkm.GetCScript(id, script)) continue;
        const auto meta = script_metadata.find(id);
        const std::string created = meta == script_metadata.end() ? "0" : FormatIsoDateTime(meta->second.nCreateTime);
        if (!file.Append(tinyformat::format("%s %s script=1 # addr=%s\n", HexStr(script), created,
                                            DestinationToAddress(ScriptHash(id))))) {
            return false;
        }
    }
    return file.Append("\n") && file.Append("# End of dump\n");
}

} // namespace wallet

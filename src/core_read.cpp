// Reading the text and hex forms: the script text language, hex transactions, headers and blocks,
// and signature-hash names.

#include <core_io.h>

#include <script/script.h>
#include <script/scriptnum.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/translation.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string_view>

namespace {

const std::map<std::string, opcodetype>& OpcodeNameTable()
{
    // Built on the first call and shared by later ones, so callers get a reference that stays
    // valid.
    static const std::map<std::string, opcodetype> table = [] {
        std::map<std::string, opcodetype> names;
        for (unsigned int v = 0x01; v <= MAX_OPCODE; ++v) {
            // Numbers and pushes are written as decimal words or raw hex, never by name.
            if (v <= OP_16 && v != OP_RESERVED) continue;
            const opcodetype op = static_cast<opcodetype>(v);
            const std::string name = OpcodeName(op);
            // Undefined opcode values share this one name; entering it would make the word mean
            // whichever value came last.
            if (name == "OP_UNKNOWN") continue;
            names[name] = op;
            // Both spellings are entered, so "OP_DUP" and "DUP" find the same opcode.
            if (name.size() > 2 && name.starts_with("OP_")) names[name.substr(3)] = op;
        }
        return names;
    }();
    return table;
}

// Accepts one optional minus sign and then digits only. A lone "-" or "+5" is not a number and
// goes on to the opcode lookup, where it fails.
bool IsDecimalWord(std::string_view word)
{
    if (word.starts_with('-')) word.remove_prefix(1);
    if (word.empty()) return false;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

/** What CScript's integer push would give: OP_0, OP_1NEGATE, OP_1..OP_16 or a direct push. */
void AppendNumber(CScript& script, int64_t n)
{
    if (n == 0) {
        script << OP_0;
    } else if (n == -1 || (n >= 1 && n <= 16)) {
        // OP_1 is 0x51, so the offset is 0x50: -1 gives 0x4f (OP_1NEGATE) and 16 gives 0x60
        // (OP_16).
        script.push_back(static_cast<unsigned char>(n + (OP_1 - 1)));
    } else {
        // Other values become a push of their little-endian script number: 17 is written as 01 11
        // and 1000 as 02 e8 03.
        const std::vector<unsigned char> bytes = CScriptNum::serialize(n);
        script << std::span<const unsigned char>{bytes};
    }
}

} // namespace

CScript ParseScriptText(const std::string& text)
{
    CScript result;
    const std::string_view all{text};
    size_t pos = 0;
    // The last word leaves pos at size + 1, which ends the loop. A pos equal to size is still
    // valid for substr and yields an empty word, so empty text gives an empty script.
    while (pos <= all.size()) {
        const size_t end = std::min(all.find_first_of(" \t\n", pos), all.size());
        const std::string_view word = all.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;

        if (IsDecimalWord(word)) {
            int64_t n{0};
            const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
            constexpr int64_t LIMIT{0xFFFFFFFF};
            // A number too long for 64 bits is caught by ec, and 4294967296 by LIMIT. Both bounds
            // themselves are allowed.
            if (ec != std::errc{} || ptr != word.data() + word.size() || n > LIMIT || n < -LIMIT) {
                throw std::runtime_error("script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF");
            }
            AppendNumber(result, n);
        } else if (word.size() > 2 && word.starts_with("0x") && IsHexString(word.substr(2))) {
            const std::vector<unsigned char> raw = ParseHex(word.substr(2));
            // The bytes go in as they are, with no push opcode in front. "0x76" is therefore the
            // opcode OP_DUP, and pushing the byte 0x11 takes "0x01 0x11".
            result.insert(result.end(), raw.begin(), raw.end());
        } else if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
            // The text was already split at blanks, so a quoted word cannot contain a space, tab
            // or newline. Two quotes with nothing between them push an empty element.
            const std::string_view inner = word.substr(1, word.size() - 2);
            result << std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(inner.data()), inner.size()};
        } else {
            const auto& table = OpcodeNameTable();
            const auto it = table.find(std::string{word});
            if (it == table.end()) throw std::runtime_error("script parse error: unknown opcode");
            result << it->second;
        }
    }
    return result;
}

bool DecodeHexTransaction(CMutableTransaction& tx, const std::string& hex, bool allow_legacy, bool allow_extended)
{
    if (!IsHexString(hex)) return false;
    const std::vector<unsigned char> bytes = ParseHex(hex);
    return DecodeTransactionBytes(tx, bytes, allow_legacy, allow_extended);
}

bool DecodeHexBlockHeader(CBlockHeader& header, const std::string& hex)
{
    if (!IsHexString(hex)) return false;
    const std::vector<unsigned char> bytes = ParseHex(hex);
    DataStream stream{std::as_bytes(std::span{bytes})};
    try {
        // A short input throws part way, after earlier fields have been written, so the caller
        // must discard the header on false.
        stream >> header;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool DecodeHexBlock(CBlock& block, const std::string& hex)
{
    if (!IsHexString(hex)) return false;
    const std::vector<unsigned char> bytes = ParseHex(hex);
    DataStream stream{std::as_bytes(std::span{bytes})};
    try {
        // The wrapper carries the witness setting down to every transaction read inside the block.
        ParamsStream ps{stream, TX_WITH_WITNESS};
        ps >> block;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

util::Result<int> ParseSighashName(const std::string& name)
{
    // Each value is a base type of 1 to 3 combined with 0x80 for ANYONECANPAY and 0x20 for
    // UNIFIED, so all three parts of "ALL|ANYONECANPAY|UNIFIED" make 0xa1. The lookup is exact:
    // another word order or lower case is not found.
    static const std::map<std::string, int> table{
        {"DEFAULT", 0x00},
        {"ALL", 0x01},
        {"ALL|ANYONECANPAY", 0x81},
        {"NONE", 0x02},
        {"NONE|ANYONECANPAY", 0x82},
        {"SINGLE", 0x03},
        {"SINGLE|ANYONECANPAY", 0x83},
        {"ALL|UNIFIED", 0x21},
        {"ALL|ANYONECANPAY|UNIFIED", 0xa1},
        {"NONE|UNIFIED", 0x22},
        {"NONE|ANYONECANPAY|UNIFIED", 0xa2},
        {"SINGLE|UNIFIED", 0x23},
        {"SINGLE|ANYONECANPAY|UNIFIED", 0xa3},
    };
    if (const auto it = table.find(name); it != table.end()) return it->second;
    const std::string message = "'" + name + "' is not a valid sighash parameter.";
    return util::Error{Untranslated(message)};
}

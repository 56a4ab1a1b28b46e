/*
 * Decodes, builds, measures and classifies serialised scripts. Methods that walk a script take one
 * operation at a time through an iterator that moves forward, and stop at the first malformed one.
 * Template matchers do not walk: they compare the total size and fixed byte positions. Writing a
 * push goes the other way, choosing the shortest length prefix and then appending the data.
 * Signature-operation counting for P2SH first extracts the redeem script, then applies the
 * ordinary count to it.
 */
#include <script/script.h>

#include <crypto/hash.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/hex.h>

#include <string>

std::string OpcodeName(opcodetype opcode)
{
    // Number opcodes print as the value they push. Direct pushes of 1 to 75 bytes have no name and
    // end up as OP_UNKNOWN.
    if (opcode == OP_0) return "0";
    if (opcode == OP_1NEGATE) return "-1";
    if (opcode >= OP_1 && opcode <= OP_16) return std::to_string(opcode - OP_1 + 1);
    // Contiguous runs of named opcodes; everything outside them is OP_UNKNOWN.
    static constexpr const char* CONTROL_TO_CHECKMODERNPOLICY[] = {
        "OP_NOP", "OP_VER", "OP_IF", "OP_NOTIF", "OP_VERIF", "OP_VERNOTIF", "OP_ELSE", "OP_ENDIF", "OP_VERIFY",
        "OP_RETURN", "OP_TOALTSTACK", "OP_FROMALTSTACK", "OP_2DROP", "OP_2DUP", "OP_3DUP", "OP_2OVER", "OP_2ROT",
        "OP_2SWAP", "OP_IFDUP", "OP_DEPTH", "OP_DROP", "OP_DUP", "OP_NIP", "OP_OVER", "OP_PICK", "OP_ROLL", "OP_ROT",
        "OP_SWAP", "OP_TUCK", "OP_CAT", "OP_SUBSTR", "OP_LEFT", "OP_RIGHT", "OP_SIZE", "OP_INVERT", "OP_AND", "OP_OR",
        "OP_XOR", "OP_EQUAL", "OP_EQUALVERIFY", "OP_RESERVED1", "OP_RESERVED2", "OP_1ADD", "OP_1SUB", "OP_2MUL",
        "OP_2DIV", "OP_NEGATE", "OP_ABS", "OP_NOT", "OP_0NOTEQUAL", "OP_ADD", "OP_SUB", "OP_MUL", "OP_DIV", "OP_MOD",
        "OP_LSHIFT", "OP_RSHIFT", "OP_BOOLAND", "OP_BOOLOR", "OP_NUMEQUAL", "OP_NUMEQUALVERIFY", "OP_NUMNOTEQUAL",
        "OP_LESSTHAN", "OP_GREATERTHAN", "OP_LESSTHANOREQUAL", "OP_GREATERTHANOREQUAL", "OP_MIN", "OP_MAX",
        "OP_WITHIN", "OP_RIPEMD160", "OP_SHA1", "OP_SHA256", "OP_HASH160", "OP_HASH256", "OP_CODESEPARATOR",
        "OP_CHECKSIG", "OP_CHECKSIGVERIFY", "OP_CHECKMULTISIG", "OP_CHECKMULTISIGVERIFY", "OP_NOP1",
        "OP_CHECKLOCKTIMEVERIFY", "OP_CHECKSEQUENCEVERIFY", "OP_NOP4", "OP_NOP5", "OP_NOP6", "OP_NOP7", "OP_NOP8",
        "OP_NOP9", "OP_NOP10", "OP_CHECKSIGADD", "OP_CHECKMODERNSIG", "OP_CHECKMODERNPOLICY",
    };
    // A missing or extra name breaks the build, since it would shift the names after it. Two
    // swapped names would go unnoticed, so the order must follow the opcode values.
    static_assert(std::size(CONTROL_TO_CHECKMODERNPOLICY) == OP_CHECKMODERNPOLICY - OP_NOP + 1);
    switch (opcode) {
    case OP_PUSHDATA1: return "OP_PUSHDATA1";
    case OP_PUSHDATA2: return "OP_PUSHDATA2";
    case OP_PUSHDATA4: return "OP_PUSHDATA4";
    case OP_RESERVED: return "OP_RESERVED";
    case OP_INVALIDOPCODE: return "OP_INVALIDOPCODE";
    default: break;
    }
    if (opcode >= OP_NOP && opcode <= OP_CHECKMODERNPOLICY) return CONTROL_TO_CHECKMODERNPOLICY[opcode - OP_NOP];
    return "OP_UNKNOWN";
}

// Under BIP 342 one of these opcodes makes a tapscript succeed at once, so changing the set
// changes consensus. The gaps are deliberate: 0x82 is OP_SIZE and 0xba is OP_CHECKSIGADD, both
// with real meanings.
bool IsOpSuccessOpcode(opcodetype opcode)
{
    // 0xbb and 0xbc are ours outside tapscript only; inside a leaf they stay reserved.
    return opcode == 0x50 || opcode == 0x62 || (opcode >= 0x7e && opcode <= 0x81) || (opcode >= 0x83 && opcode <= 0x86) ||
           opcode == 0x89 || opcode == 0x8a || opcode == 0x8d || opcode == 0x8e || (opcode >= 0x95 && opcode <= 0x99) ||
           (opcode >= 0xbb && opcode <= 0xfe);
}

// On failure `opcode` is OP_INVALIDOPCODE and `data` is empty, but `pc` may already be past the
// opcode and length bytes, so decoding cannot resume from it. The end of the script also gives
// false; callers tell the two apart by testing `pc` against the end first. `data` may be null, in
// which case a push is still bounds-checked and skipped.
bool ReadScriptOp(CScriptBase::const_iterator& pc, CScriptBase::const_iterator end, opcodetype& opcode,
                  std::vector<unsigned char>* data)
{
    opcode = OP_INVALIDOPCODE;
    if (data) data->clear();
    if (pc >= end) return false;
    const unsigned int op = *pc++;
    if (op <= OP_PUSHDATA4) {
        // Lengths are unsigned and compared in 64 bits: a PUSHDATA4 length of 0xffffffff must fail
        // as "too long", never wrap into a negative or small size.
        uint64_t size;
        if (op < OP_PUSHDATA1) {
            size = op;
        } else if (op == OP_PUSHDATA1) {
            if (end - pc < 1) return false;
            size = *pc++;
        } else if (op == OP_PUSHDATA2) {
            if (end - pc < 2) return false;
            size = ReadLE16(&*pc);
            pc += 2;
        } else {
            if (end - pc < 4) return false;
            size = ReadLE32(&*pc);
            pc += 4;
        }
        // Must come before the copy, because forming `pc + size` beyond the end is already
        // undefined. For 4c 03 aa bb cc, `size` is 3, exactly three bytes remain and `pc` stops at
        // the end.
        if (static_cast<uint64_t>(end - pc) < size) return false;
        if (data) data->assign(pc, pc + size);
        pc += size;
    }
    opcode = static_cast<opcodetype>(op);
    return true;
}

bool CheckMinimalPush(std::span<const unsigned char> data, opcodetype opcode)
{
    // Only opcodes that carry data may be passed; OP_1NEGATE or OP_1 to OP_16 would abort.
    Assert(0 <= opcode && opcode <= OP_PUSHDATA4);
    if (data.empty()) return opcode == OP_0;
    if (data.size() == 1 && data[0] >= 1 && data[0] <= 16) return false; // OP_1..OP_16 exist for these
    if (data.size() == 1 && data[0] == 0x81) return false;                // OP_1NEGATE exists for it
    // For direct pushes the opcode is the length, so 75 bytes need 0x4b and 76 already need
    // OP_PUSHDATA1. A single zero byte is minimal as 01 00, since OP_0 pushes an empty element
    // instead.
    if (data.size() <= 75) return opcode == data.size();
    if (data.size() <= 255) return opcode == OP_PUSHDATA1;
    if (data.size() <= 65535) return opcode == OP_PUSHDATA2;
    return true;
}

// Writes the prefixes CheckMinimalPush expects for a given length: 80 bytes give 4c 50, and 300
// bytes give 4d 2c 01, the length being little-endian. Zero gives the single byte 00, which is
// OP_0.
void CScript::appendPushLength(size_t n)
{
    if (n < OP_PUSHDATA1) {
        push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xff) {
        push_back(OP_PUSHDATA1);
        push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xffff) {
        unsigned char buf[2];
        WriteLE16(buf, static_cast<uint16_t>(n));
        push_back(OP_PUSHDATA2);
        insert(end(), buf, buf + 2);
    } else {
        unsigned char buf[4];
        WriteLE32(buf, static_cast<uint32_t>(n));
        push_back(OP_PUSHDATA4);
        insert(end(), buf, buf + 4);
    }
}

// Small numbers are not shortened: the one byte 05 is written as 01 05, which CheckMinimalPush
// refuses, so EncodeOP_N is the way to push them. `data` must not point into this script, because
// appending the prefix may move its storage.
CScript& CScript::operator<<(std::span<const unsigned char> data)
{
    appendPushLength(data.size());
    insert(end(), data.begin(), data.end());
    return *this;
}

int CScript::DecodeOP_N(opcodetype opcode)
{
    if (opcode == OP_0) return 0;
    Assert(opcode >= OP_1 && opcode <= OP_16);
    return static_cast<int>(opcode) - static_cast<int>(OP_1 - 1);
}

opcodetype CScript::EncodeOP_N(int n)
{
    Assert(n >= 0 && n <= 16);
    // Zero needs its own case because OP_0 is not next to OP_1; the formula below would give 0x50,
    // OP_RESERVED.
    if (n == 0) return OP_0;
    return static_cast<opcodetype>(OP_1 + n - 1);
}

unsigned int CScript::CountSigOps(bool accurate) const
{
    unsigned int n = 0;
    const_iterator pc = begin();
    // No opcode has preceded the first one, so a script that begins with OP_CHECKMULTISIG is
    // charged the maximum.
    opcodetype last = OP_INVALIDOPCODE;
    opcodetype opcode;
    while (pc < end()) {
        // A malformed tail ends the count but keeps what was found before it.
        if (!GetOp(pc, opcode)) break;
        if (opcode == OP_CHECKSIG || opcode == OP_CHECKSIGVERIFY) {
            n++;
        } else if (opcode == OP_CHECKMULTISIG || opcode == OP_CHECKMULTISIGVERIFY) {
            // The opcode just before a multisig check normally gives the number of keys. A 2-of-3
            // script ending in OP_3 OP_CHECKMULTISIG counts 3 when accurate and the maximum
            // otherwise. A key count pushed any other way, OP_0 included, also costs the maximum.
            if (accurate && last >= OP_1 && last <= OP_16) {
                n += DecodeOP_N(last);
            } else {
                n += MAX_PUBKEYS_PER_MULTISIG;
            }
        }
        last = opcode;
    }
    return n;
}

unsigned int CScript::CountP2SHSigOps(const CScript& script_sig) const
{
    if (!IsP2SHScript()) return CountSigOps(true);
    // The redeem script is the last push of the signature script; a signature script with anything
    // but pushes cannot spend the output anyway and counts nothing.
    const_iterator pc = script_sig.begin();
    std::vector<unsigned char> data;
    opcodetype opcode;
    while (pc < script_sig.end()) {
        if (!script_sig.GetOp(pc, opcode, data)) return 0;
        if (opcode > OP_16) return 0;
    }
    // After the loop `data` holds what the last operation pushed. An empty signature script leaves
    // it empty and the count is 0.
    const CScript redeem(data.begin(), data.end());
    return redeem.CountSigOps(true);
}

bool CScript::IsP2SHScript() const
{
    // The size is tested first so that the fixed indexes exist: 23 is the opcode, a length byte,
    // 20 hash bytes and OP_EQUAL.
    return size() == 23 && (*this)[0] == OP_HASH160 && (*this)[1] == 0x14 && (*this)[22] == OP_EQUAL;
}

bool CScript::IsP2WSHScript() const
{
    return size() == 34 && (*this)[0] == OP_0 && (*this)[1] == 0x20;
}

bool CScript::IsPayToAnchorScript() const
{
    return size() == 4 && (*this)[0] == OP_1 && (*this)[1] == 0x02 && (*this)[2] == 0x4e && (*this)[3] == 0x73;
}

// The same pattern as IsPayToAnchorScript, for a program already split by MatchWitnessProgram:
// there the push length byte is gone and the version is a plain number.
bool IsPayToAnchorProgram(int version, std::span<const unsigned char> program)
{
    return version == 1 && program.size() == 2 && program[0] == 0x4e && program[1] == 0x73;
}

bool CScript::MatchWitnessProgram(int& version, std::vector<unsigned char>& program) const
{
    // One version opcode, one length byte and a program of 2 to 40 bytes.
    if (size() < 4 || size() > 42) return false;
    const unsigned char v = (*this)[0];
    if (v != OP_0 && (v < OP_1 || v > OP_16)) return false;
    // A single direct push must cover all the rest: 00 14 and 20 bytes make 22 in total. Trailing
    // bytes or a second push fail, and both outputs are left alone on failure.
    if (static_cast<size_t>((*this)[1]) + 2 != size()) return false;
    version = DecodeOP_N(static_cast<opcodetype>(v));
    program.assign(begin() + 2, end());
    return true;
}

// Checking starts at `pc`, so a caller can test just the tail of a script. Nothing left to read
// counts as push-only.
bool CScript::IsPushOnlyScript(const_iterator pc) const
{
    opcodetype opcode;
    while (pc < end()) {
        if (!GetOp(pc, opcode)) return false;
        // OP_RESERVED and OP_1NEGATE lie inside the range and count as pushes here.
        if (opcode > OP_16) return false;
    }
    return true;
}

bool CScript::HasOnlyValidOps() const
{
    const_iterator pc = begin();
    std::vector<unsigned char> data;
    opcodetype opcode;
    while (pc < end()) {
        if (!GetOp(pc, opcode, data)) return false;
        // Both limits apply to every operation in the script, whether or not execution would reach
        // it.
        if (opcode > MAX_OPCODE || data.size() > MAX_SCRIPT_ELEMENT_SIZE) return false;
    }
    return true;
}

std::string CScriptWitness::ToString() const
{
    std::string out = "CScriptWitness(";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i != 0) out += ", ";
        // An empty element adds no digits, so a stack of an empty item and ab prints as
        // CScriptWitness(, ab).
        out += HexStr(stack[i]);
    }
    return out + ")";
}

// The same 20 bytes a P2SH output carries after its length byte, so an output's hash can serve
// directly as a key into a map of scripts.
CScriptID::CScriptID(const CScript& script) : base_blob<160>(Hash160(script)) {}

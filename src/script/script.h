#ifndef HALMIRET_SCRIPT_SCRIPT_H
#define HALMIRET_SCRIPT_SCRIPT_H

// Script bytes: the opcode set, the CScript container, reading one step at a time, the push
// encoding, signature-operation counting, the fixed output patterns, the script id and the
// witness stack of an input.
//
// A CScript is a plain byte string; nothing here executes it and nothing here trusts it. Every
// reader of script bytes stops at the first step it cannot read and reports that through its
// return value (false, a zero count, or the documented fallback), never by throwing or by
// reading past the end. Violations of a caller's own contract (an opcode outside the range a
// function is defined for) are fatal assertions. Scripts and witnesses are values: concurrent
// reads are safe, a writer needs exclusive access.

#include <util/prevector.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** Largest push that a valid script may contain. */
static constexpr unsigned int MAX_SCRIPT_ELEMENT_SIZE = 520;

/** Signature operations an OP_CHECKMULTISIG counts when its key count is not read from the script. */
static constexpr int MAX_PUBKEYS_PER_MULTISIG = 20;

/** One script step: pushes are 0x00..0x4e, everything else an operation. */
enum opcodetype : uint8_t {
    // pushes
    OP_0 = 0x00,
    OP_FALSE = OP_0,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_TRUE = OP_1,
    OP_2 = 0x52,
    OP_3 = 0x53,
    OP_4 = 0x54,
    OP_5 = 0x55,
    OP_6 = 0x56,
    OP_7 = 0x57,
    OP_8 = 0x58,
    OP_9 = 0x59,
    OP_10 = 0x5a,
    OP_11 = 0x5b,
    OP_12 = 0x5c,
    OP_13 = 0x5d,
    OP_14 = 0x5e,
    OP_15 = 0x5f,
    OP_16 = 0x60,

    // control
    OP_NOP = 0x61,
    OP_VER = 0x62,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_VERIF = 0x65,
    OP_VERNOTIF = 0x66,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_VERIFY = 0x69,
    OP_RETURN = 0x6a,

    // stack
    OP_TOALTSTACK = 0x6b,
    OP_FROMALTSTACK = 0x6c,
    OP_2DROP = 0x6d,
    OP_2DUP = 0x6e,
    OP_3DUP = 0x6f,
    OP_2OVER = 0x70,
    OP_2ROT = 0x71,
    OP_2SWAP = 0x72,
    OP_IFDUP = 0x73,
    OP_DEPTH = 0x74,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_NIP = 0x77,
    OP_OVER = 0x78,
    OP_PICK = 0x79,
    OP_ROLL = 0x7a,
    OP_ROT = 0x7b,
    OP_SWAP = 0x7c,
    OP_TUCK = 0x7d,

    // splice
    OP_CAT = 0x7e,
    OP_SUBSTR = 0x7f,
    OP_LEFT = 0x80,
    OP_RIGHT = 0x81,
    OP_SIZE = 0x82,

    // bit logic
    OP_INVERT = 0x83,
    OP_AND = 0x84,
    OP_OR = 0x85,
    OP_XOR = 0x86,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_RESERVED1 = 0x89,
    OP_RESERVED2 = 0x8a,

    // numeric
    OP_1ADD = 0x8b,
    OP_1SUB = 0x8c,
    OP_2MUL = 0x8d,
    OP_2DIV = 0x8e,
    OP_NEGATE = 0x8f,
    OP_ABS = 0x90,
    OP_NOT = 0x91,
    OP_0NOTEQUAL = 0x92,
    OP_ADD = 0x93,
    OP_SUB = 0x94,
    OP_MUL = 0x95,
    OP_DIV = 0x96,
    OP_MOD = 0x97,
    OP_LSHIFT = 0x98,
    OP_RSHIFT = 0x99,
    OP_BOOLAND = 0x9a,
    OP_BOOLOR = 0x9b,
    OP_NUMEQUAL = 0x9c,
    OP_NUMEQUALVERIFY = 0x9d,
    OP_NUMNOTEQUAL = 0x9e,
    OP_LESSTHAN = 0x9f,
    OP_GREATERTHAN = 0xa0,
    OP_LESSTHANOREQUAL = 0xa1,
    OP_GREATERTHANOREQUAL = 0xa2,
    OP_MIN = 0xa3,
    OP_MAX = 0xa4,
    OP_WITHIN = 0xa5,

    // crypto
    OP_RIPEMD160 = 0xa6,
    OP_SHA1 = 0xa7,
    OP_SHA256 = 0xa8,
    OP_HASH160 = 0xa9,
    OP_HASH256 = 0xaa,
    OP_CODESEPARATOR = 0xab,
    OP_CHECKSIG = 0xac,
    OP_CHECKSIGVERIFY = 0xad,
    OP_CHECKMULTISIG = 0xae,
    OP_CHECKMULTISIGVERIFY = 0xaf,

    // expansion
    OP_NOP1 = 0xb0,
    OP_CHECKLOCKTIMEVERIFY = 0xb1,
    OP_CHECKSEQUENCEVERIFY = 0xb2,
    OP_NOP4 = 0xb3,
    OP_NOP5 = 0xb4,
    OP_NOP6 = 0xb5,
    OP_NOP7 = 0xb6,
    OP_NOP8 = 0xb7,
    OP_NOP9 = 0xb8,
    OP_NOP10 = 0xb9,

    // tapscript
    OP_CHECKSIGADD = 0xba,

    // ML-DSA spending
    OP_CHECKMODERNSIG = 0xbb,
    OP_CHECKMODERNPOLICY = 0xbc,

    OP_INVALIDOPCODE = 0xff,
};

/** The largest opcode any valid script may contain. */
static constexpr unsigned int MAX_OPCODE = OP_CHECKMODERNPOLICY;

/** The mnemonic of an opcode ("0", "-1", "1".."16", "OP_DUP", ...; "OP_UNKNOWN" for direct pushes
 *  and unassigned values). The script text forms use the same strings. */
std::string OpcodeName(opcodetype opcode);

/** Whether the opcode ends a tapscript leaf successfully wherever it appears (reserved for upgrades). */
bool IsOpSuccessOpcode(opcodetype opcode);

using CScriptBase = prevector<36, unsigned char>;

/**
 * Reads one step at `pc` and advances `pc` past it. On success stores the opcode and, when `data`
 * is given, the pushed bytes (empty for non-push opcodes). On failure (`pc` at the end, a length
 * prefix or push running past `end`) returns false with `opcode` = OP_INVALIDOPCODE and `data`
 * cleared; `pc` may then have moved.
 */
bool ReadScriptOp(CScriptBase::const_iterator& pc, CScriptBase::const_iterator end, opcodetype& opcode,
                  std::vector<unsigned char>* data);

/** Whether `opcode` is the shortest way to push `data`. `opcode` must be a push (0x00..0x4e). */
bool CheckMinimalPush(std::span<const unsigned char> data, opcodetype opcode);

struct CScriptWitness;

/** A script: a byte string read as a sequence of opcodes and pushes. */
class CScript : public CScriptBase
{
public:
    CScript() = default;
    template <std::input_iterator It>
    CScript(It first, It last) : CScriptBase(first, last)
    {
    }

    /** Appends the shortest length prefix for a push of `n` bytes. */
    void appendPushLength(size_t n);

    /** Appends one opcode byte. */
    CScript& operator<<(opcodetype opcode)
    {
        push_back(static_cast<unsigned char>(opcode));
        return *this;
    }
    /** Appends a push of `data`: its shortest length prefix, then the bytes. */
    CScript& operator<<(std::span<const unsigned char> data);

    bool GetOp(const_iterator& pc, opcodetype& opcode, std::vector<unsigned char>& data) const
    {
        return ReadScriptOp(pc, end(), opcode, &data);
    }
    bool GetOp(const_iterator& pc, opcodetype& opcode) const { return ReadScriptOp(pc, end(), opcode, nullptr); }

    /** 0 for OP_0, 1..16 for OP_1..OP_16; any other opcode is a fatal assertion. */
    static int DecodeOP_N(opcodetype opcode);
    /** OP_0 for 0, OP_1..OP_16 for 1..16; any other number is a fatal assertion. */
    static opcodetype EncodeOP_N(int n);

    /** Signature operations: 1 per OP_CHECKSIG(VERIFY); per OP_CHECKMULTISIG(VERIFY) the key count
     *  of a directly preceding OP_1..OP_16 when `accurate`, else 20. Stops at the first unreadable step. */
    unsigned int CountSigOps(bool accurate) const;
    /** Called on a spent output script: for pay-to-script-hash, the accurate count of the redeem
     *  script (the last push of `script_sig`; 0 when `script_sig` is not push-only); otherwise this
     *  script's accurate count. */
    unsigned int CountP2SHSigOps(const CScript& script_sig) const;

    /** 23 bytes: OP_HASH160, a 20-byte push, OP_EQUAL. */
    bool IsP2SHScript() const;
    /** 34 bytes: OP_0, a 32-byte push. */
    bool IsP2WSHScript() const;
    /** Exactly OP_1 0x02 0x4e 0x73. */
    bool IsPayToAnchorScript() const;
    /** A version byte (OP_0, OP_1..OP_16) followed by one direct push of 2 to 40 bytes filling the script. */
    bool MatchWitnessProgram(int& version, std::vector<unsigned char>& program) const;

    /** Every step from `pc` on reads and is at most OP_16. */
    bool IsPushOnlyScript(const_iterator pc) const;
    bool IsPushOnlyScript() const { return IsPushOnlyScript(begin()); }

    /** Every step reads, no opcode is above MAX_OPCODE and no push exceeds MAX_SCRIPT_ELEMENT_SIZE. */
    bool HasOnlyValidOps() const;

    /**
     * Bytes of data carried by this output script (and the input witness, when given) for the
     * relay policy: (bytes of an unspendable data output, data bytes inside a spendable script or
     * witness). `outputs_left` counts the outputs from this one to the end of the transaction.
     */
    std::pair<uint64_t, uint64_t> DataCarrierBytes(size_t outputs_left, const CScriptWitness* witness = nullptr) const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, static_cast<const CScriptBase&>(*this));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ::Unserialize(s, static_cast<CScriptBase&>(*this));
    }
};

/** Version 1 and exactly the program 0x4e 0x73. */
bool IsPayToAnchorProgram(int version, std::span<const unsigned char> program);

/** The witness of one input: a stack of byte strings, item 0 first. */
struct CScriptWitness {
    std::vector<std::vector<unsigned char>> stack;

    bool IsNull() const { return stack.empty(); }
    void SetNull()
    {
        stack.clear();
        stack.shrink_to_fit();
    }
    /** "CScriptWitness(" then each item in hex, separated by ", ", then ")". */
    std::string ToString() const;

    friend bool operator==(const CScriptWitness&, const CScriptWitness&) = default;
};

/** The Hash160 of a script's bytes: how redeem and witness scripts are looked up and paid to. */
class CScriptID : public base_blob<160>
{
public:
    CScriptID() = default;
    explicit CScriptID(const CScript& script);
    explicit CScriptID(const uint160& hash) : base_blob<160>(hash) {}
};

#endif

// Rendering consensus objects: amounts, fee rates, scripts (assembly, JSON, text form) and
// transactions (hex and the RPC object).

#include <core_io.h>

#include <consensus/amount.h>
#include <node/undo.h>
#include <policy/feerate.h>
#include <script/addresstype.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/key_io.h>
#include <script/scriptnum.h>
#include <script/sigencoding.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <script/verify_flags.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/tinyformat.h>

#include <map>
#include <vector>

namespace {

// The reverse of the table in ParseSighashName, without its DEFAULT entry. A type added to one
// needs the same name and value in the other, or text written here will not read back.
const std::map<unsigned char, std::string> SIGHASH_NAMES{
    {0x01, "ALL"},
    {0x81, "ALL|ANYONECANPAY"},
    {0x02, "NONE"},
    {0x82, "NONE|ANYONECANPAY"},
    {0x03, "SINGLE"},
    {0x83, "SINGLE|ANYONECANPAY"},
    {0x21, "ALL|UNIFIED"},
    {0xa1, "ALL|ANYONECANPAY|UNIFIED"},
    {0x22, "NONE|UNIFIED"},
    {0xa2, "NONE|ANYONECANPAY|UNIFIED"},
    {0x23, "SINGLE|UNIFIED"},
    {0xa3, "SINGLE|ANYONECANPAY|UNIFIED"},
};

// Picks out scripts whose pushes ScriptToAsmText must not read as signatures, such as data behind
// OP_RETURN. The emptiness test has to precede the access to the first byte.
bool IsUnspendableScript(const CScript& script)
{
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE;
}

void CheckNonFatal(bool condition, const char* expr)
{
    NonFatalCheckBool(condition, __FILE__, __LINE__, "TxToUniv", expr);
}

} // namespace

UniValue AmountToUniValue(const CAmount& amount)
{
    const bool negative = amount < 0;
    // Division towards zero keeps the most negative amount representable.
    const int64_t quotient = negative ? amount / -COIN : amount / COIN;
    // The remainder is smaller than COIN in size, so negating it cannot overflow, while negating
    // the amount itself could.
    const int64_t remainder = negative ? -(amount % COIN) : amount % COIN;
    // The sign is printed separately because the quotient may be 0: -1 has quotient 0 and
    // remainder 1 and prints as -0.00000001.
    return UniValue{UniValue::VNUM, tinyformat::format("%s%d.%08d", negative ? "-" : "", quotient, remainder)};
}

UniValue FeeRateToUniValue(const CFeeRate& rate)
{
    return UniValue{UniValue::VNUM, FormatFeeRatePerVbyte(rate)};
}

std::string SighashName(int hash_type)
{
    // The range test must come before the narrowing cast, which would turn 0x101 into 0x01 and
    // report "ALL".
    if (hash_type < 0 || hash_type > 0xff) return {};
    const auto it = SIGHASH_NAMES.find(static_cast<unsigned char>(hash_type));
    return it == SIGHASH_NAMES.end() ? std::string{} : it->second;
}

std::string ScriptToAsmText(const CScript& script, bool decode_sighash)
{
    std::string text;
    opcodetype opcode;
    std::vector<unsigned char> data;
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        if (!text.empty()) text += ' ';
        // GetOp moves pc past the opcode and its data. A push that runs beyond the end of the
        // script ends the text with "[error]" after the words already written.
        if (!script.GetOp(pc, opcode, data)) {
            text += "[error]";
            return text;
        }
        if (opcode <= OP_PUSHDATA4) {
            if (data.size() <= 4) {
                // Pushes of up to four bytes print as numbers, so the bytes e8 03 show as 1000 and
                // the empty push of OP_0 as 0. The size test also keeps CScriptNum within its
                // default four-byte limit, beyond which it throws.
                text += tinyformat::format("%d", CScriptNum(data, false).getint());
            } else if (decode_sighash && !IsUnspendableScript(script)) {
                std::string suffix;
                // The push must be a well-formed signature with its hash type as the last byte.
                // Other data longer than four bytes, such as a public key, falls through to plain
                // hex.
                if (CheckSigEncoding(data, SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_UNIFIED_SIGHASH, nullptr)) {
                    if (const std::string name = SighashName(data.back()); !name.empty()) {
                        suffix = "[" + name + "]";
                        // Removed only once a name is found, so the hash type appears either as
                        // the suffix or in the hex, not in both and not in neither.
                        data.pop_back();
                    }
                }
                text += HexStr(data) + suffix;
            } else {
                text += HexStr(data);
            }
        } else {
            text += OpcodeName(opcode);
        }
    }
    return text;
}

void ScriptToJson(const CScript& script, UniValue& out, bool with_hex, bool with_address, const SigningProvider* provider)
{
    out.AppendField("asm", UniValue{ScriptToAsmText(script)});
    if (with_address) {
        // Without a provider nothing is known beyond the script itself.
        const SigningProvider nothing_known;
        const auto desc = InferDescriptorFromScript(script, provider ? *provider : nothing_known);
        out.AppendField("desc", UniValue{desc->ToString()});
    }
    if (with_hex) out.AppendField("hex", UniValue{HexStr(script)});
    std::vector<std::vector<unsigned char>> solutions;
    // Only the returned type is used; the solutions are an output the call requires.
    const TxoutType type = SolveScriptTemplate(script, solutions);
    CTxDestination dest;
    // The type test comes first, so a PUBKEY script gets no "address" field whatever
    // ExtractDestination would answer.
    if (with_address && type != TxoutType::PUBKEY && ExtractDestination(script, dest)) {
        out.AppendField("address", UniValue{DestinationToAddress(dest)});
    }
    out.AppendField("type", UniValue{GetTxnOutputType(type)});
}

std::string FormatScriptText(const CScript& script)
{
    std::string text;
    opcodetype opcode;
    std::vector<unsigned char> data;
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        // Kept because the raw branches below copy the operation's own bytes from here, which
        // preserves its exact encoding.
        const CScript::const_iterator start = pc;
        if (!script.GetOp(pc, opcode, data)) {
            // A truncated push cannot be split into operations, so the whole rest is written as
            // one raw word, which ParseScriptText inserts unchanged.
            text += "0x" + HexStr(std::span<const unsigned char>{&*start, static_cast<size_t>(script.end() - start)}) + " ";
            break;
        }
        if (opcode == OP_0) {
            text += "0 ";
        } else if ((opcode >= OP_1 && opcode <= OP_16) || opcode == OP_1NEGATE) {
            // The inverse of AppendNumber: 0x4f minus 0x50 gives -1 and 0x60 minus 0x50 gives 16.
            text += tinyformat::format("%i ", static_cast<int>(opcode) - static_cast<int>(OP_1 - 1));
        } else if (opcode >= OP_NOP && opcode <= OP_NOP10) {
            text += OpcodeName(opcode).substr(3) + " ";
        } else if (!data.empty()) {
            // The prefix is the push opcode with any length bytes. A direct push of 20 bytes spans
            // 21, so the prefix is 1 byte, "0x14"; 80 bytes behind OP_PUSHDATA1 span 82, which
            // gives "0x4c50". Writing it raw keeps a push that is longer than necessary as it was.
            const size_t prefix = static_cast<size_t>(pc - start) - data.size();
            text += "0x" + HexStr(std::span<const unsigned char>{&*start, prefix}) + " 0x" + HexStr(data) + " ";
        } else {
            // Takes what is left: opcodes outside the named range, such as 0x50, and an explicit
            // push of zero length, such as 0x4c00.
            text += "0x" + HexStr(std::span<const unsigned char>{&*start, static_cast<size_t>(pc - start)}) + " ";
        }
    }
    // Each branch above ends its word with a space, so exactly one is dropped.
    if (!text.empty()) text.pop_back();
    return text;
}

std::string EncodeHexTransaction(const CTransaction& tx)
{
    DataStream stream;
    ParamsStream ps{stream, TX_WITH_WITNESS};
    ps << tx;
    return HexStr(std::span<const std::byte>{stream.data(), stream.size()});
}

void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool with_hex, const CTxUndo* undo,
              TxVerbosity verbosity)
{
    CheckNonFatal(verbosity >= TxVerbosity::SHOW_DETAILS, "verbosity >= TxVerbosity::SHOW_DETAILS");

    entry.AppendField("txid", UniValue{tx.GetHash().GetHex()});
    entry.AppendField("hash", UniValue{tx.GetWitnessId().GetHex()});
    entry.AppendField("version", UniValue{static_cast<uint64_t>(tx.version)});
    const uint64_t full_size = CheckedSerializeSize(tx, TX_WITH_WITNESS);
    const uint64_t base_size = CheckedSerializeSize(tx, TX_NO_WITNESS);
    // Non-witness bytes count four times and witness bytes once. With a base of 200 and a full
    // size of 250 the weight is 850, and the virtual size is 212.5 rounded up to 213. Without
    // witness data, both sizes and the virtual size agree.
    const uint64_t weight = 3 * base_size + full_size;
    entry.AppendField("size", UniValue{full_size});
    entry.AppendField("vsize", UniValue{(weight + 3) / 4});
    entry.AppendField("weight", UniValue{weight});
    entry.AppendField("locktime", UniValue{static_cast<uint64_t>(tx.nLockTime)});

    // Undo data of another (shorter) transaction must not be read out of range: it is ignored.
    const bool use_undo = undo != nullptr && undo->vprevout.size() >= tx.vin.size();
    CAmount amount_in{0};
    CAmount amount_out{0};

    UniValue vin{UniValue::VARR};
    vin.Reserve(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& txin = tx.vin[i];
        UniValue in{UniValue::VOBJ};
        if (tx.IsCoinBase()) {
            // A coinbase input spends no earlier output and its script holds free-form data, so it
            // is shown as hex without being disassembled.
            in.AppendField("coinbase", UniValue{HexStr(txin.scriptSig)});
        } else {
            in.AppendField("txid", UniValue{txin.prevout.hash.GetHex()});
            in.AppendField("vout", UniValue{static_cast<uint64_t>(txin.prevout.n)});
            UniValue script_sig{UniValue::VOBJ};
            script_sig.AppendField("asm", UniValue{ScriptToAsmText(txin.scriptSig, true)});
            script_sig.AppendField("hex", UniValue{HexStr(txin.scriptSig)});
            in.AppendField("scriptSig", std::move(script_sig));
        }
        if (!txin.scriptWitness.IsNull()) {
            UniValue witness{UniValue::VARR};
            for (const auto& item : txin.scriptWitness.stack) witness.Append(UniValue{HexStr(item)});
            in.AppendField("txinwitness", std::move(witness));
        }
        if (use_undo) {
            const Coin& prev = undo->vprevout[i];
            // Summed at either verbosity, because the fee below needs it even when no "prevout" is
            // shown.
            amount_in += prev.out.nValue;
            if (verbosity == TxVerbosity::SHOW_DETAILS_AND_PREVOUT) {
                UniValue prevout{UniValue::VOBJ};
                prevout.AppendField("generated", UniValue{static_cast<bool>(prev.fCoinBase)});
                prevout.AppendField("height", UniValue{static_cast<uint64_t>(prev.nHeight)});
                prevout.AppendField("value", AmountToUniValue(prev.out.nValue));
                UniValue spk{UniValue::VOBJ};
                ScriptToJson(prev.out.scriptPubKey, spk, true, true);
                prevout.AppendField("scriptPubKey", std::move(spk));
                in.AppendField("prevout", std::move(prevout));
            }
        }
        in.AppendField("sequence", UniValue{static_cast<uint64_t>(txin.nSequence)});
        vin.Append(std::move(in));
    }
    entry.AppendField("vin", std::move(vin));

    UniValue vout{UniValue::VARR};
    vout.Reserve(tx.vout.size());
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout = tx.vout[i];
        UniValue out{UniValue::VOBJ};
        out.AppendField("value", AmountToUniValue(txout.nValue));
        out.AppendField("n", UniValue{static_cast<uint64_t>(i)});
        UniValue spk{UniValue::VOBJ};
        ScriptToJson(txout.scriptPubKey, spk, true, true);
        out.AppendField("scriptPubKey", std::move(spk));
        vout.Append(std::move(out));
        if (use_undo) amount_out += txout.nValue;
    }
    entry.AppendField("vout", std::move(vout));

    if (use_undo) {
        const CAmount fee = amount_in - amount_out;
        // A negative fee, meaning outputs above inputs, fails here too. By then `entry` already
        // holds "vin" and "vout", so a caller that catches the exception has a partly filled
        // object.
        CheckNonFatal(MoneyRange(fee), "MoneyRange(fee)");
        entry.AppendField("fee", AmountToUniValue(fee));
    }
    // A null hash stands for no containing block, and the field is left out rather than shown as
    // zeros.
    if (!block_hash.IsNull()) entry.AppendField("blockhash", UniValue{block_hash.GetHex()});
    if (with_hex) entry.AppendField("hex", UniValue{EncodeHexTransaction(tx)});
}

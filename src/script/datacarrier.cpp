#include <script/datacarrier.h>

#include <script/script.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

uint64_t MatchStampScript(const CScript& script, size_t outputs_left)
{
    if (!script.IsP2WSHScript()) return 0;
    const unsigned char* program = script.data() + 2;
    // The first program opens with a big-endian length of the stamp; the stamp and that length
    // then fill as many consecutive 32-byte programs as needed.
    const uint64_t length = uint64_t{program[0]} * 256 + program[1];
    const uint64_t programs = (length + 1) / 32 + 1;
    if (outputs_left < programs) return 0;
    static constexpr char MARKER[] = "stamp";
    for (size_t i = 0; i < 5; ++i) {
        if ((program[2 + i] | 0x20) != static_cast<unsigned char>(MARKER[i])) return 0;
    }
    if (program[7] != ':') return 0;
    return 41 * programs;
}

uint64_t WitnessTokenDataBytes(const CScriptWitness& witness)
{
    if (witness.stack.size() != 5 || witness.stack[4].size() != 65) return 0;
    const std::vector<unsigned char>& item = witness.stack[3];
    const CScript script(item.begin(), item.end());
    bool has_token = false;
    uint64_t key_checks = 0;
    CScript::const_iterator pc = script.begin();
    opcodetype last = OP_INVALIDOPCODE;
    opcodetype opcode;
    std::vector<unsigned char> data;
    while (pc < script.end()) {
        if (!script.GetOp(pc, opcode, data)) break;
        if (data.size() == 2 && data[0] == 0x6f && data[1] == 0x70) has_token = true;
        // A 32-byte key push followed by OP_CHECKSIGVERIFY is a signature check, not data.
        if (opcode == OP_CHECKSIGVERIFY && last == 0x20) ++key_checks;
        last = opcode;
    }
    if (!has_token) return 0;
    // Each counted check is 34 bytes of item 3 itself, so this never goes below zero.
    return witness.stack[0].size() + item.size() - 34 * key_checks;
}

std::pair<uint64_t, uint64_t> CScript::DataCarrierBytes(size_t outputs_left, const CScriptWitness* witness) const
{
    if (const uint64_t stamp = MatchStampScript(*this, outputs_left); stamp != 0) return {0, stamp};
    if (witness) {
        if (const uint32_t token = static_cast<uint32_t>(WitnessTokenDataBytes(*witness)); token != 0) return {0, token};
    }
    // Spendable scripts carry data in two shapes: an envelope "OP_0 OP_IF ... OP_ENDIF" that never
    // executes, and a push that is dropped straight away. Anything unreadable or unbalanced counts
    // whole, so malformed scripts cannot hide data from the measure.
    const uint64_t whole = size();
    int depth = 0;
    int envelope = 0;
    opcodetype last = OP_INVALIDOPCODE;
    const_iterator began = begin();
    uint64_t counted = 0;
    const_iterator pc = begin();
    opcodetype opcode;
    while (pc < end()) {
        const const_iterator start = pc;
        if (!GetOp(pc, opcode)) return {0, whole};
        const const_iterator next = pc;
        if (opcode == OP_IF || opcode == OP_NOTIF) {
            ++depth;
            if (envelope > 0) {
                ++envelope;
            } else if (opcode == OP_IF && last == OP_0) {
                envelope = 1;
                began = start;
            }
        } else if (opcode == OP_ENDIF && (depth == 0 || envelope > 0)) {
            if (depth == 0) return {0, whole};
            --depth;
            if (--envelope == 0) counted += static_cast<uint64_t>(next - began) + 1; // + the OP_0 before OP_IF
        } else if (opcode == OP_ENDIF) {
            --depth;
        } else if (opcode == OP_RETURN && depth == 0) {
            return {whole, 0};
        } else if (envelope > 0) {
            // inside an envelope: already counted when it closes
        } else if (opcode <= OP_PUSHDATA4) {
            began = start;
        } else if (opcode == OP_DROP && last <= OP_PUSHDATA4) {
            counted += static_cast<uint64_t>(next - began);
        }
        last = opcode;
    }
    return {0, counted};
}

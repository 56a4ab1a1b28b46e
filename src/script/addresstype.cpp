/*
 * Converts output scripts to typed destinations and back, and tells which of them can be shown as
 * addresses. Extraction leaves the matching to the script solver and wraps the pieces it returns
 * in the fitting kind. The reverse direction visits the variant and writes the standard script
 * around the stored hash, key or program, while kinds that hold a whole script hand it back
 * unchanged. The one piece of outside state read here is the selected network's taproot flag.
 */
#include <script/addresstype.h>

#include <crypto/hash.h>
#include <crypto/sha256.h>
#include <script/address_params.h>
#include <script/solver.h>
#include <util/check.h>

#include <tuple>

PKHash::PKHash(const CPubKey& pubkey) : uint160(pubkey.GetID()) {}
PKHash::PKHash(const CKeyID& id) : uint160(id) {}
CKeyID KeyIdOfPKHash(const PKHash& pkhash) { return CKeyID(static_cast<const uint160&>(pkhash)); }

ScriptHash::ScriptHash(const CScript& script) : uint160(Hash160(script)) {}
// The id is already a script hash, so its 20 bytes are copied, not hashed again.
ScriptHash::ScriptHash(const CScriptID& script) : uint160(std::span<const unsigned char>{script.begin(), 20}) {}
CScriptID ScriptIdOfScriptHash(const ScriptHash& script_hash) { return CScriptID(static_cast<const uint160&>(script_hash)); }

WitnessV0ScriptHash::WitnessV0ScriptHash(const CScript& script)
{
    SHA256Hasher().Write(script.data(), script.size()).Finalize(begin());
}

WitnessV0KeyHash::WitnessV0KeyHash(const CPubKey& pubkey) : uint160(pubkey.GetID()) {}
WitnessV0KeyHash::WitnessV0KeyHash(const CKeyID& id) : uint160(id) {}
// Both kinds carry the same hash of the key, so the conversion does not need the key itself.
WitnessV0KeyHash::WitnessV0KeyHash(const PKHash& pubkey_hash) : uint160(static_cast<const uint160&>(pubkey_hash)) {}
CKeyID KeyIdOfWitnessKeyHash(const WitnessV0KeyHash& id) { return CKeyID(static_cast<const uint160&>(id)); }

bool ExtractDestination(const CScript& script, CTxDestination& dest)
{
    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType which = SolveScriptTemplate(script, solutions);
    switch (which) {
    case TxoutType::PUBKEY: {
        const CPubKey pubkey(solutions[0]);
        if (pubkey.IsValid()) {
            dest = PubKeyDestination(pubkey);
        } else {
            // Keeping the script lets an output with an invalid key still convert back to the same
            // bytes.
            dest = CNoDestination(script);
        }
        // dest is filled in although the result is false: a bare key is recognised but has no
        // address, so a caller interested in the key can still read it.
        return false;
    }
    case TxoutType::PUBKEYHASH:
        dest = PKHash(uint160(solutions[0]));
        return true;
    case TxoutType::SCRIPTHASH:
        dest = ScriptHash(uint160(solutions[0]));
        return true;
    case TxoutType::WITNESS_V0_KEYHASH:
        dest = WitnessV0KeyHash(uint160(solutions[0]));
        return true;
    case TxoutType::WITNESS_V0_SCRIPTHASH:
        dest = WitnessV0ScriptHash(uint256(solutions[0]));
        return true;
    case TxoutType::WITNESS_V1_TAPROOT:
        dest = WitnessV1Taproot(XOnlyPubKey(solutions[0]));
        return true;
    case TxoutType::ANCHOR:
        dest = PayToAnchor();
        return true;
    case TxoutType::WITNESS_UNKNOWN:
        // The solver returns two pieces here: the version as the first byte of the first, then the
        // program.
        dest = WitnessUnknown(static_cast<unsigned int>(solutions[0][0]), solutions[1]);
        return true;
    case TxoutType::CHECKMODERNSIG:
    case TxoutType::CHECKMODERNPOLICY:
        dest = ModernSigDestination(script);
        return true;
    case TxoutType::MULTISIG:
    case TxoutType::NULL_DATA:
    case TxoutType::NONSTANDARD:
        dest = CNoDestination(script);
        return false;
    }
    // The switch has no default label, so a compiler can warn when a new script type lacks a case;
    // a value outside the enum stops here.
    Assert(false);
    return false;
}

namespace {

// Version 0 with a 20-byte program gives 00 14 and the 20 bytes, 22 in all; versions 1 to 16 open
// with OP_1 to OP_16.
CScript WitnessScript(int version, std::span<const unsigned char> program)
{
    CScript s;
    s << CScript::EncodeOP_N(version);
    s << program;
    return s;
}

class CScriptVisitor
{
public:
    CScript operator()(const CNoDestination& dest) const { return dest.GetScript(); }
    CScript operator()(const PubKeyDestination& dest) const
    {
        CScript s;
        s << std::span<const unsigned char>{dest.GetPubKey().begin(), dest.GetPubKey().size()} << OP_CHECKSIG;
        return s;
    }
    CScript operator()(const PKHash& h) const
    {
        CScript s;
        s << OP_DUP << OP_HASH160 << std::span<const unsigned char>{h.begin(), 20} << OP_EQUALVERIFY << OP_CHECKSIG;
        return s;
    }
    CScript operator()(const ScriptHash& h) const
    {
        CScript s;
        s << OP_HASH160 << std::span<const unsigned char>{h.begin(), 20} << OP_EQUAL;
        return s;
    }
    CScript operator()(const WitnessV0KeyHash& h) const { return WitnessScript(0, std::span<const unsigned char>{h.begin(), 20}); }
    CScript operator()(const WitnessV0ScriptHash& h) const { return WitnessScript(0, std::span<const unsigned char>{h.begin(), 32}); }
    CScript operator()(const WitnessV1Taproot& tap) const { return WitnessScript(1, std::span<const unsigned char>{tap.begin(), 32}); }
    // Also takes PayToAnchor, which has no overload of its own and converts to its base: version 1
    // and program 4e 73 give 51 02 4e 73.
    CScript operator()(const WitnessUnknown& id) const
    {
        const int n = static_cast<int>(id.GetWitnessVersion());
        // A version above 16 has no opcode; one built from int -1 is stored as 4294967295 and
        // stops here.
        Assert(n >= 0 && n <= 16 && id.GetWitnessVersion() <= 16);
        return WitnessScript(n, id.GetWitnessProgram());
    }
    CScript operator()(const ModernSigDestination& dest) const { return dest.GetScript(); }
};

} // namespace

CScript ScriptForDestination(const CTxDestination& dest) { return std::visit(CScriptVisitor(), dest); }

bool IsValidDestination(const CTxDestination& dest)
{
    return std::visit(
        [](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, CNoDestination> || std::is_same_v<T, PubKeyDestination>) {
                return false;
            } else if constexpr (std::is_same_v<T, WitnessV1Taproot> || std::is_same_v<T, PayToAnchor> ||
                                 std::is_same_v<T, WitnessUnknown>) {
                // is_same ignores inheritance, so PayToAnchor has to be named although it derives
                // from WitnessUnknown; otherwise it would fall through to true on every network.
                return SelectedAddressParams().taproot_can_activate;
            } else {
                return true;
            }
        },
        dest);
}

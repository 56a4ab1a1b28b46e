#ifndef HALMIRET_SCRIPT_ADDRESSTYPE_H
#define HALMIRET_SCRIPT_ADDRESSTYPE_H

// Destinations: the typed meaning of an output script (pay to this key hash, this witness
// program, this ML-DSA script). CTxDestination is a variant of ten kinds whose order is fixed:
// the index decides how destinations sort as map keys, so it must never change.
//
// ScriptForDestination and ExtractDestination convert both ways; for every kind that
// ExtractDestination reports as addressable, and for the kinds that keep their script, the
// round trip gives back the same bytes. Nothing here reports errors: unknown scripts become
// CNoDestination holding the script. Plain values; the functions are pure except that
// IsValidDestination reads the selected network's parameters.

#include <script/pubkey.h>
#include <script/script.h>
#include <util/uint256.h>

#include <algorithm>
#include <compare>
#include <tuple>
#include <variant>
#include <vector>

/** No destination; keeps the script it was extracted from (empty by default). */
class CNoDestination
{
public:
    CNoDestination() = default;
    explicit CNoDestination(const CScript& script) : m_script(script) {}
    const CScript& GetScript() const { return m_script; }
    friend bool operator==(const CNoDestination& a, const CNoDestination& b) { return a.m_script == b.m_script; }
    friend bool operator<(const CNoDestination& a, const CNoDestination& b) { return a.m_script < b.m_script; }

private:
    CScript m_script;
};

/** A bare public key (pay to public key); has no address. */
struct PubKeyDestination {
    explicit PubKeyDestination(const CPubKey& pubkey) : m_pubkey(pubkey) {}
    const CPubKey& GetPubKey() const { return m_pubkey; }
    friend bool operator==(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey == b.m_pubkey; }
    friend bool operator<(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey < b.m_pubkey; }

private:
    CPubKey m_pubkey;
};

struct PKHash : public uint160 {
    PKHash() = default;
    explicit PKHash(const uint160& hash) : uint160(hash) {}
    explicit PKHash(const CPubKey& pubkey);
    explicit PKHash(const CKeyID& id);
};
CKeyID KeyIdOfPKHash(const PKHash& pkhash);

struct ScriptHash : public uint160 {
    ScriptHash() = default;
    explicit ScriptHash(const uint160& hash) : uint160(hash) {}
    /** Hash160 of the script bytes. */
    explicit ScriptHash(const CScript& script);
    explicit ScriptHash(const CScriptID& script);
};
CScriptID ScriptIdOfScriptHash(const ScriptHash& script_hash);

struct WitnessV0ScriptHash : public uint256 {
    WitnessV0ScriptHash() = default;
    explicit WitnessV0ScriptHash(const uint256& hash) : uint256(hash) {}
    /** Single SHA-256 of the script bytes. */
    explicit WitnessV0ScriptHash(const CScript& script);
};

struct WitnessV0KeyHash : public uint160 {
    WitnessV0KeyHash() = default;
    explicit WitnessV0KeyHash(const uint160& hash) : uint160(hash) {}
    explicit WitnessV0KeyHash(const CPubKey& pubkey);
    explicit WitnessV0KeyHash(const CKeyID& id);
    explicit WitnessV0KeyHash(const PKHash& pubkey_hash);
};
CKeyID KeyIdOfWitnessKeyHash(const WitnessV0KeyHash& id);

struct WitnessV1Taproot : public XOnlyPubKey {
    WitnessV1Taproot() = default;
    explicit WitnessV1Taproot(const XOnlyPubKey& xpk) : XOnlyPubKey(xpk) {}
};

/** A witness program of a version without its own kind. */
struct WitnessUnknown {
    WitnessUnknown(unsigned int version, const std::vector<unsigned char>& program) : m_version(version), m_program(program) {}
    WitnessUnknown(int version, const std::vector<unsigned char>& program)
        : m_version(static_cast<unsigned int>(version)), m_program(program)
    {
    }
    unsigned int GetWitnessVersion() const { return m_version; }
    const std::vector<unsigned char>& GetWitnessProgram() const { return m_program; }
    friend bool operator==(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        return a.m_version == b.m_version && a.m_program == b.m_program;
    }
    friend bool operator<(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        return std::tie(a.m_version, a.m_program) < std::tie(b.m_version, b.m_program);
    }

private:
    unsigned int m_version;
    std::vector<unsigned char> m_program;
};

/** The pay-to-anchor output: version 1, program 4e 73. */
struct PayToAnchor : public WitnessUnknown {
    PayToAnchor() : WitnessUnknown(1u, {0x4e, 0x73}) {}
};

/** A whole ML-DSA modern script (single key or policy); its address encodes the script itself. */
class ModernSigDestination
{
public:
    explicit ModernSigDestination(const CScript& script) : m_script(script) {}
    const CScript& GetScript() const { return m_script; }
    friend bool operator==(const ModernSigDestination& a, const ModernSigDestination& b) { return a.m_script == b.m_script; }
    friend bool operator<(const ModernSigDestination& a, const ModernSigDestination& b) { return a.m_script < b.m_script; }

private:
    CScript m_script;
};

using CTxDestination = std::variant<CNoDestination, PubKeyDestination, PKHash, ScriptHash, WitnessV0ScriptHash,
                                    WitnessV0KeyHash, WitnessV1Taproot, PayToAnchor, WitnessUnknown, ModernSigDestination>;

/**
 * Whether a destination can be shown as an address and named by a user. This is not the
 * question "may a transaction pay to it": the consensus rules accept only version-0 20-byte
 * programs and ML-DSA scripts as outputs, so sending code must add that check of its own.
 * Version 1+ witness kinds are valid only where the network's taproot deployment can activate.
 */
bool IsValidDestination(const CTxDestination& dest);

/** Classifies `script` into `dest` (replacing what it held); true for the addressable kinds. */
bool ExtractDestination(const CScript& script, CTxDestination& dest);

/** The output script paying to `dest`. */
CScript ScriptForDestination(const CTxDestination& dest);

#endif // HALMIRET_SCRIPT_ADDRESSTYPE_H

// Destinations and output types: script round trips for every kind, the kinds that keep their
// script, validity by network (taproot never active versus a regtest that can activate it),
// and the fixed numbering and naming of output types.

#include <script/address_params.h>
#include <script/addresstype.h>
#include <script/modernsig.h>
#include <script/outputtype.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the bytes as they are, with no push opcode or length added, so each hex string in these
// tests is a complete script.
CScript S(const std::string& hex)
{
    const Bytes b = ParseHex(hex);
    return CScript(b.begin(), b.end());
}

uint256 H(unsigned char c)
{
    uint256 h;
    std::fill(h.begin(), h.end(), c);
    return h;
}

// The same curve point in its two encodings: prefix 02 stands for the even Y that KEY65 spells out
// in its last 32 bytes. Key IDs hash the encoding, so the two give different hashes, and witness
// outputs take the 33-byte form alone.
const CPubKey KEY33(ParseHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));
const CPubKey KEY65(ParseHex("0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                             "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"));

// Swaps the selected parameters for one scope. m_saved is a copy taken before the constructor body
// selects p, so the destructor can restore the old selection even when a test returns early.
class AddressParamsGuard
{
public:
    explicit AddressParamsGuard(const AddressParams& p) : m_saved(SelectedAddressParams()) { SelectAddressParams(p); }
    ~AddressParamsGuard() { SelectAddressParams(m_saved); }

private:
    AddressParams m_saved;
};

TEST(AddressTypeTests, ScriptsOfEachKindRoundTrip)
{
    const CScript modern = MlDsaKeyScript(H(7), 1, 1);
    const uint256 hashes[] = {H(1), H(2), H(3)};
    const CScript policy = *MlDsaPolicyScript(2, hashes, 3, 1, 2);
    struct Case {
        CScript script;
        bool addressable;
        size_t index;
    };
    // The index is the position of the alternative the variant holds: 0 for no destination, 1 for
    // a bare public key, 9 for the modern scripts. Two hex digits make a byte, so 40 characters
    // are a 20-byte hash. The 41 05 row has the length of an uncompressed key but a prefix that no
    // key has, so it ends at index 0 and not 1.
    const Case cases[] = {
        {S("76a914" + std::string(40, 'a') + "88ac"), true, 2},
        {S("a914" + std::string(40, 'b') + "87"), true, 3},
        {S("0020" + std::string(64, 'c')), true, 4},
        {S("0014" + std::string(40, 'd')), true, 5},
        {S("5120" + std::string(64, 'e')), true, 6},
        {S("51024e73"), true, 7},
        {S("5220" + std::string(64, 'f')), true, 8},
        {modern, true, 9},
        {policy, true, 9},
        {S("21" + HexStr(KEY33) + "ac"), false, 1},
        {S("41" + HexStr(KEY65) + "ac"), false, 1},
        {S("41" + std::string("05") + std::string(128, '1') + "ac"), false, 0},
        {S("5121" + HexStr(KEY33) + "51ae"), false, 0},
        {S("6a0401020304"), false, 0},
        {S("ff"), false, 0},
    };
    for (const auto& c : cases) {
        // Starting from PKHash, index 2, shows that ExtractDestination writes its result even when
        // it returns false: the rows with index 0 or 1 would otherwise still report 2.
        CTxDestination dest = PKHash();
        EXPECT_EQ(ExtractDestination(c.script, dest), c.addressable) << HexStr(c.script);
        EXPECT_EQ(dest.index(), c.index) << HexStr(c.script);
        EXPECT_EQ(HexStr(ScriptForDestination(dest)), HexStr(c.script));
    }
}

TEST(AddressTypeTests, HashConstructors)
{
    const CScript script = S("51");
    // A P2SH hash is RIPEMD-160 over SHA-256, not a SHA-256 cut to 20 bytes.
    EXPECT_NE(HexStr(ScriptHash(script)), HexStr(std::span{WitnessV0ScriptHash(script).begin(), 20}));
    EXPECT_EQ(WitnessV0ScriptHash(script).size(), 32u);
    // Single SHA-256 of the one byte 0x51.
    EXPECT_EQ(HexStr(WitnessV0ScriptHash(script)), "4ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260");
    EXPECT_EQ(KeyIdOfPKHash(PKHash(KEY33)), KEY33.GetID());
    EXPECT_EQ(KeyIdOfWitnessKeyHash(WitnessV0KeyHash(PKHash(KEY33))), KEY33.GetID());
    EXPECT_EQ(ScriptIdOfScriptHash(ScriptHash(script)), CScriptID(script));
    EXPECT_EQ(ScriptForDestination(CTxDestination{}).size(), 0u);
    EXPECT_FALSE(IsValidDestination(CTxDestination{}));
    // An empty key still gives a script: 00 pushes zero bytes and ac is OP_CHECKSIG.
    EXPECT_EQ(HexStr(ScriptForDestination(PubKeyDestination(CPubKey()))), "00ac");
}

TEST(AddressTypeTests, ValidityDependsOnTaproot)
{
    const CTxDestination v1 = WitnessV1Taproot(XOnlyPubKey(H(5)));
    const CTxDestination anchor = PayToAnchor();
    const CTxDestination unknown = WitnessUnknown(2u, Bytes(32, 1));
    // The modern destination wraps a plain 51, for which OutputTypeOfDestination finds no type, so
    // validity does not depend on the wrapped script.
    const CTxDestination always[] = {PKHash(KEY33), ScriptHash(S("51")), WitnessV0ScriptHash(S("51")), WitnessV0KeyHash(KEY33),
                                     ModernSigDestination(S("51"))};
    for (const bool can_activate : {false, true}) {
        AddressParams p = AddressParams::ForChain(ChainType::REGTEST);
        p.taproot_can_activate = can_activate;
        // IsValidDestination takes no parameters argument and reads the selected ones. The guard
        // is released at the end of each pass, before p, so the second pass starts from the
        // original selection.
        const AddressParamsGuard guard(p);
        EXPECT_EQ(IsValidDestination(v1), can_activate);
        EXPECT_EQ(IsValidDestination(anchor), can_activate);
        EXPECT_EQ(IsValidDestination(unknown), can_activate);
        for (const auto& d : always) EXPECT_TRUE(IsValidDestination(d));
        EXPECT_FALSE(IsValidDestination(PubKeyDestination(KEY33)));
    }
}

TEST(OutputTypeTests, NamesAndValues)
{
    EXPECT_EQ(static_cast<int>(OutputType::MLDSA87), 4);
    EXPECT_EQ(static_cast<int>(OutputType::MLDSA44), 5);
    EXPECT_EQ(FormatOutputType(OutputType::MLDSA87), "mldsa87");
    EXPECT_EQ(FormatOutputType(OutputType::MLDSA44), "mldsa44");
    EXPECT_EQ(FormatOutputType(OutputType::BECH32), "bech32");
    EXPECT_EQ(FormatOutputType(OutputType::P2SH_SEGWIT), "p2sh-segwit");
    EXPECT_EQ(OutputTypeFromName("segwit"), OutputType::BECH32);
    EXPECT_EQ(OutputTypeFromName("bech32"), OutputType::BECH32);
    EXPECT_EQ(OutputTypeFromName("mldsa87"), OutputType::MLDSA87);
    EXPECT_EQ(OutputTypeFromName("mldsa44"), OutputType::MLDSA44);
    // Names must match exactly, including case, and the mapping is not symmetric: FormatOutputType
    // yields p2sh-segwit, which the parser refuses.
    for (const char* refused : {"Bech32", "legacy", "p2sh-segwit", "bech32m", "unknown", "MLDSA44", ""}) {
        EXPECT_FALSE(OutputTypeFromName(refused)) << refused;
    }
    // Walks the raw values so that refused types are covered too. Both overloads must agree, the
    // one using the selected parameters and the one given a chain.
    for (int t = 0; t <= 6; ++t) {
        const auto type = static_cast<OutputType>(t);
        EXPECT_EQ(OutputTypeIsDilithium(type), t == 4 || t == 5);
        EXPECT_EQ(IsSupportedAddressType(type), t == 2 || t == 4 || t == 5);
        for (ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::REGTEST}) {
            EXPECT_EQ(IsSupportedAddressType(type, AddressParams::ForChain(chain)), t == 2 || t == 4 || t == 5);
        }
    }
}

TEST(OutputTypeTests, TypeOfDestination)
{
    const uint256 hashes[] = {H(1), H(2), H(3)};
    // The last argument picks the type: 1 gives MLDSA44, 2 gives MLDSA87 and 3 gives none. Policy
    // scripts follow the same rule.
    EXPECT_EQ(OutputTypeOfDestination(ModernSigDestination(MlDsaKeyScript(H(1), 1, 1))), OutputType::MLDSA44);
    EXPECT_EQ(OutputTypeOfDestination(ModernSigDestination(MlDsaKeyScript(H(1), 1, 2))), OutputType::MLDSA87);
    EXPECT_EQ(OutputTypeOfDestination(ModernSigDestination(*MlDsaPolicyScript(2, hashes, 3, 1, 2))), OutputType::MLDSA87);
    EXPECT_EQ(OutputTypeOfDestination(ModernSigDestination(*MlDsaPolicyScript(1, hashes, 3, 1, 1))), OutputType::MLDSA44);
    EXPECT_FALSE(OutputTypeOfDestination(ModernSigDestination(MlDsaKeyScript(H(1), 1, 3))));
    EXPECT_FALSE(OutputTypeOfDestination(ModernSigDestination(S("51"))));
    EXPECT_FALSE(OutputTypeOfDestination(WitnessV0ScriptHash(S("51"))));
    EXPECT_FALSE(OutputTypeOfDestination(PayToAnchor()));
    EXPECT_EQ(OutputTypeOfDestination(PKHash(KEY33)), OutputType::LEGACY);
    // A script hash hides what it wraps, so it reports LEGACY even if it was made for P2SH_SEGWIT;
    // the type does not survive that round trip.
    EXPECT_EQ(OutputTypeOfDestination(ScriptHash(S("51"))), OutputType::LEGACY);
    EXPECT_EQ(OutputTypeOfDestination(WitnessV0KeyHash(KEY33)), OutputType::BECH32);
    EXPECT_EQ(OutputTypeOfDestination(WitnessV1Taproot(XOnlyPubKey(H(1)))), OutputType::BECH32M);
    EXPECT_TRUE(OutputTypeOfDestination(WitnessV0KeyHash(KEY33), OutputType::BECH32));
    EXPECT_FALSE(OutputTypeOfDestination(WitnessV0KeyHash(KEY33), OutputType::LEGACY));
}

TEST(OutputTypeTests, DestinationsForKeys)
{
    // An uncompressed key cannot be spent through a witness program, so both segwit types fall
    // back to PKHash.
    EXPECT_EQ(GetDestinationForKey(KEY65, OutputType::BECH32), CTxDestination(PKHash(KEY65)));
    EXPECT_EQ(GetDestinationForKey(KEY65, OutputType::P2SH_SEGWIT), CTxDestination(PKHash(KEY65)));
    EXPECT_EQ(GetDestinationForKey(KEY33, OutputType::UNKNOWN), CTxDestination(WitnessV0KeyHash(KEY33)));
    EXPECT_EQ(GetDestinationForKey(KEY33, OutputType::LEGACY), CTxDestination(PKHash(KEY33)));
    EXPECT_EQ(GetDestinationForKey(KEY33, OutputType::P2SH_SEGWIT),
              CTxDestination(ScriptHash(ScriptForDestination(WitnessV0KeyHash(KEY33)))));
    EXPECT_EQ(GetDestinationForKey(KEY33, OutputType::MLDSA44), CTxDestination(CNoDestination()));
    EXPECT_EQ(DestinationsForKey(KEY33), std::vector<CTxDestination>{WitnessV0KeyHash(KEY33)});
    EXPECT_EQ(DestinationsForKey(KEY65), std::vector<CTxDestination>{PKHash(KEY65)});
}

TEST(OutputTypeTests, ScriptWrapping)
{
    const CScript script = S("5151");
    std::map<CScriptID, CScript> scripts;
    EXPECT_EQ(AddAndGetDestinationForScript(scripts, script, OutputType::LEGACY), CTxDestination(ScriptHash(script)));
    EXPECT_EQ(scripts.size(), 1u);
    // The script itself is already stored under its ID, so this call adds one entry, the witness
    // program.
    const CTxDestination w = AddAndGetDestinationForScript(scripts, script, OutputType::BECH32);
    EXPECT_EQ(w, CTxDestination(WitnessV0ScriptHash(script)));
    EXPECT_EQ(scripts.size(), 2u);
    EXPECT_EQ(AddAndGetDestinationForScript(scripts, script, OutputType::P2SH_SEGWIT),
              CTxDestination(ScriptHash(ScriptForDestination(w))));
    std::map<CScriptID, CScript> fresh;
    // The script is stored before the type is refused, so a caller that catches this exception
    // must expect a changed map.
    EXPECT_THROW(AddAndGetDestinationForScript(fresh, script, OutputType::MLDSA44), std::invalid_argument);
    EXPECT_EQ(fresh.count(CScriptID(script)), 1u) << "the script stays in the provider";
}

} // namespace

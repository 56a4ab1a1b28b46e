#ifndef HALMIRET_SCRIPT_OUTPUTTYPE_H
#define HALMIRET_SCRIPT_OUTPUTTYPE_H

// Output types: the kinds of address the wallet hands out or users name (address-type options,
// the change type). Only "bech32" (alias "segwit"), "mldsa87" and "mldsa44" can be asked for by
// name, and only those three are offered for new addresses; the other values describe
// destinations that already exist. The numeric values are stored and fixed: ML-DSA-87 is 4 and
// ML-DSA-44 is 5 (the reverse of their modern-signature kind numbers).
//
// Pure functions; out-of-range enumeration values are fatal assertions, bad names give no value.

#include <script/addresstype.h>
#include <script/pubkey.h>
#include <script/script.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

struct AddressParams;

enum class OutputType {
    LEGACY = 0,
    P2SH_SEGWIT = 1,
    BECH32 = 2,
    BECH32M = 3,
    MLDSA87 = 4,
    MLDSA44 = 5,
    UNKNOWN = 6,
};

/** Exact, case-sensitive: "mldsa87", "mldsa44", "bech32" and "segwit"; nothing else. */
std::optional<OutputType> OutputTypeFromName(const std::string& type);
const std::string& FormatOutputType(OutputType type);
bool OutputTypeIsDilithium(OutputType type);

/** Whether new addresses of the type are offered: bech32 and the two ML-DSA types, on every
 *  network. */
bool IsSupportedAddressType(OutputType type, const AddressParams& params);
bool IsSupportedAddressType(OutputType type);

std::optional<OutputType> OutputTypeOfDestination(const CTxDestination& dest);
bool OutputTypeOfDestination(const CTxDestination& dest, OutputType type);

/** The destination of a key for a type; uncompressed keys fall back to PKHash, and the ML-DSA
 *  types give an empty CNoDestination (those destinations come from descriptors). */
CTxDestination GetDestinationForKey(const CPubKey& key, OutputType type);
/** The one destination associated with a single key: its witness key hash when compressed,
 *  its key hash otherwise. */
std::vector<CTxDestination> DestinationsForKey(const CPubKey& key);
/** The destination of DestinationsForKey for a key known by its id (the hash of its public key),
 *  which spares hashing the public key again. */
CTxDestination DestinationForKeyId(const CKeyID& id, bool compressed);

/** Adds `script` (and for the witness types its version-0 wrapper) to `scripts`, keeping
 *  existing entries, and returns the destination paying to it. Throws std::invalid_argument for
 *  a type that cannot wrap a script; the first insertion stays. */
CTxDestination AddAndGetDestinationForScript(std::map<CScriptID, CScript>& scripts, const CScript& script, OutputType type);

#endif // HALMIRET_SCRIPT_OUTPUTTYPE_H

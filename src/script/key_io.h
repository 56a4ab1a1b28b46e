#ifndef HALMIRET_SCRIPT_KEY_IO_H
#define HALMIRET_SCRIPT_KEY_IO_H

// Key and address text: private keys in wallet import form, BIP 32 extended keys, and the
// address of every destination kind, including the ML-DSA script address (the network's
// human-readable part, "1", the whole script regrouped into 5-bit values with no witness version
// in front, and a bech32 checksum; read back with a bech32m checksum as well).
//
// Reading never throws and never asserts on user text: keys come back invalid, addresses come
// back as CNoDestination with exactly one message for the user and, where the bech32 error
// locator can place them, the positions of the wrong characters. Buffers that held secret bytes
// are wiped on every path. The encoders and the short decoder forms use the selected network
// parameters; everything is reentrant.

#include <script/addresstype.h>
#include <script/extpubkey.h>
#include <script/key.h>

#include <string>
#include <vector>

struct AddressParams;

std::string EncodeSecret(const CKey& key);
/** The same text appended to `out`, locked memory, with no other copy of the secret left: for
 *  writers of many keys. */
void AppendSecret(const CKey& key, SecureString& out);
CKey DecodeSecret(const std::string& str);

std::string EncodeExtendedKey(const CExtKey& key);
CExtKey DecodeExtendedKey(const std::string& str);
std::string EncodeExtendedPubKey(const CExtPubKey& key);
CExtPubKey DecodeExtendedPubKey(const std::string& str);

/** The address text of a destination; "" for the kinds that have none. */
std::string DestinationToAddress(const CTxDestination& dest);

/** Reads an address of the network described by `params`; on failure CNoDestination, with
 *  `error_msg` set and, when the error locator ran and `error_locations` is given, the
 *  positions in error. */
CTxDestination AddressToDestination(const std::string& str, const AddressParams& params, std::string& error_msg,
                                    std::vector<int>* error_locations = nullptr);
CTxDestination AddressToDestination(const std::string& str, std::string& error_msg, std::vector<int>* error_locations = nullptr);
CTxDestination AddressToDestination(const std::string& str);

bool IsValidAddressString(const std::string& str, const AddressParams& params);
bool IsValidAddressString(const std::string& str);

#endif // HALMIRET_SCRIPT_KEY_IO_H

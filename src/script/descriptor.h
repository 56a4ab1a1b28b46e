#ifndef HALMIRET_SCRIPT_DESCRIPTOR_H
#define HALMIRET_SCRIPT_DESCRIPTOR_H

// Output descriptors: texts that name a family of output scripts, one set per derivation
// position. Besides the classic functions (pk, pkh, wpkh, combo, multi, sortedmulti, multi_a,
// sortedmulti_a, sh, wsh, tr, rawtr, addr, raw) there are four forms for ML-DSA outputs:
// mldsa(KEY) and mldsa87(KEY) for one key, mldsapolicy(k,KEY,...) and mldsapolicy87(k,KEY,...)
// for k of 1 to 12 keys. Their ML-DSA key pairs come from seeds derived from the secret of the
// BIP 32 root key of each key expression (the same root secret for every path and account: only
// the kind, the position and the change chain tell keys apart), so a position can be expanded
// only with that secret or from a descriptor cache that holds its program.
//
// Descriptors are immutable once parsed and may be shared between threads; the providers and
// caches passed in belong to the caller, who serialises access to them. Failure is a false or
// empty result; the parser's error texts quote the input, which may hold private keys, so they
// are for the caller and must never be logged.

#include <script/descriptor_cache.h>
#include <script/descriptor_checksum.h>
#include <script/descriptor_parent_keys.h>
#include <script/outputtype.h>
#include <script/pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Descriptor
{
public:
    virtual ~Descriptor() = default;

    /** Whether the scripts depend on the position. */
    virtual bool IsRange() const = 0;
    /** Whether signing information can be inferred (false for addr() and raw()). */
    virtual bool IsSolvable() const = 0;
    /** The public text with checksum; `compat_format` writes every hardened step with "'". */
    virtual std::string ToString(bool compat_format = false) const = 0;
    /** False only for combo(), which yields scripts of several types. */
    virtual bool IsSingleType() const = 0;
    /** The text with private keys from `provider`; false when one is missing. */
    virtual bool ToPrivateString(const SigningProvider& provider, std::string& out) const = 0;
    /** The text with hardened steps moved into key origins (private keys or `cache` needed). */
    virtual bool ToNormalizedString(const SigningProvider& provider, std::string& out,
                                    const DescriptorCache* cache = nullptr) const = 0;
    /** The scripts at `pos`; public keys, origins, scripts and ML-DSA entries go to `out` and
     *  what later needs secrets goes to `write_cache`. On failure `out` and `output_scripts` are
     *  left alone, except for ML-DSA positions without a secret, which leave their key and a
     *  pending record in `out`. */
    virtual bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                        FlatSigningProvider& out, DescriptorCache* write_cache = nullptr) const = 0;
    /** As Expand, with nothing but `read_cache`. */
    virtual bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                                 FlatSigningProvider& out) const = 0;
    /** Adds the private keys at `pos` (and the ML-DSA seeds) to `out`; adds what it can. With
     *  `parents`, the extended keys at the end of the fixed paths are taken from it, or derived
     *  once and filed there, so that the next position derives only its own step; the keys
     *  added are the same either way. A kept key is used only while `provider` holds its root's
     *  private key. */
    virtual void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out,
                               ParentKeyCache* parents = nullptr) const = 0;
    virtual std::optional<OutputType> GetOutputType() const = 0;
    /** The output script's size in bytes. */
    virtual std::optional<int64_t> ScriptSize() const = 0;
    /** The largest spending weight; `use_max_sig` counts ECDSA signatures at 72 bytes, not 71. */
    virtual std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const = 0;
    virtual std::optional<int64_t> MaxSatisfactionElems() const = 0;
    /** The root keys and root extended keys of every key expression, nested ones included. */
    virtual void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const = 0;
};

/**
 * Parses descriptor text: one descriptor per multipath alternative, empty on failure. Private
 * keys in the text go to `out`. The error is set for every failure except text left after a
 * complete expression (or inside sh()/wsh()), where callers substitute "Invalid descriptor".
 */
std::vector<std::unique_ptr<Descriptor>> ParseDescriptors(const std::string& descriptor, FlatSigningProvider& out,
                                                          std::string& error, bool require_checksum = false);

/** The most specific descriptor of an output script that the provider's keys and scripts
 *  allow; addr() or raw() when nothing more is known. Never null. */
std::unique_ptr<Descriptor> InferDescriptorFromScript(const CScript& script, const SigningProvider& provider);

/** The wallet's key for a descriptor: SHA-256 of its compatibility text with checksum. */
uint256 DescriptorIdOf(const Descriptor& desc);

#endif // HALMIRET_SCRIPT_DESCRIPTOR_H

#ifndef HALMIRET_SCRIPT_DESCRIPTOR_KEYPARSE_H
#define HALMIRET_SCRIPT_DESCRIPTOR_KEYPARSE_H

// Reading key expressions from descriptor text (internal to the descriptor module), and making
// key expressions of raw public keys found in scripts. One key text can stand for several key
// expressions: a multipath step "<a;b;...>" gives one per alternative, all with the same
// key-expression number. Private keys met in the text go into the caller's provider as it is
// read.
//
// Errors are exact texts for the caller and may quote the offending text, which can be a
// private key: they are returned, never logged.

#include <script/descriptor_pubkey.h>
#include <script/signingprovider.h>
#include <util/span.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** Where a descriptor expression stands; decides which key forms are accepted. */
enum class ParseScriptContext {
    TOP,    //!< the whole descriptor
    P2SH,   //!< inside sh()
    P2WPKH, //!< the key of wpkh() and of the ML-DSA forms
    P2WSH,  //!< inside wsh()
    P2TR,   //!< the keys and leaves of tr(), the key of rawtr()
};

/** The most alternatives one multipath step may list. */
static constexpr size_t MAX_MULTIPATH_ALTERNATIVES = 256;

/** One step of a key path ("12", "12'" or "12h"); `apostrophe` is set by a hardened marker. */
std::optional<uint32_t> ParseKeyPathNum(Span<const char> elem, bool& apostrophe, std::string& error);

/** The path of the elements after the first of `split`; with a multipath step, one path per
 *  alternative. */
bool ParseKeyPath(const std::vector<Span<const char>>& split, std::vector<KeyPath>& out, bool& apostrophe,
                  std::string& error, bool allow_multipath);

/** A key without its origin. */
std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkeyInner(uint32_t key_exp_index, const Span<const char>& sp,
                                                              ParseScriptContext ctx, FlatSigningProvider& out,
                                                              bool& apostrophe, std::string& error);

/** A whole key expression; empty with `error` set on failure. */
std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkey(uint32_t key_exp_index, const Span<const char>& sp,
                                                         ParseScriptContext ctx, FlatSigningProvider& out, std::string& error);

/** A constant key expression for a key found in a script, with the origin the provider knows. */
std::unique_ptr<PubkeyProvider> InferPubkey(const CPubKey& pubkey, ParseScriptContext ctx, const SigningProvider& provider);
std::unique_ptr<PubkeyProvider> InferXOnlyPubkey(const XOnlyPubKey& xkey, const SigningProvider& provider);

#endif // HALMIRET_SCRIPT_DESCRIPTOR_KEYPARSE_H

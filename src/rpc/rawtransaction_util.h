#ifndef HALMIRET_RPC_RAWTRANSACTION_UTIL_H
#define HALMIRET_RPC_RAWTRANSACTION_UTIL_H

// The JSON side of raw transactions, shared by the raw-transaction, PSBT and wallet commands:
// building an unsigned transaction from "inputs", "outputs", "locktime" and a replaceability
// choice; reading "prevtxs" entries into a coin map (and their scripts into a signing provider);
// signing with a provider; and writing the signing result ("hex", "complete", "fee", "feerate",
// "errors").
//
// Every failure is a JSON-RPC error object (MakeRpcErrorObject) thrown as a UniValue: -3 for
// amounts and wrongly typed members, -5 for an address, -8 for an invalid parameter, -22 for a
// malformed "prevtxs" entry. Type errors of the UniValue accessors pass through unchanged.
//
// Nothing is kept between calls: each operation changes only the transaction, coin map,
// provider or result object the caller passes in, on the caller's thread. After a failure those
// may hold what was added before it (ParsePrevoutsJson keeps the coins and scripts of earlier
// entries); SignResultToJson writes nothing when it fails.

#include <coins/coin.h>
#include <json/univalue.h>
#include <primitives/transaction.h>
#include <script/addresstype.h>
#include <util/amount.h>
#include <util/translation.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

struct RPCArg;
struct RPCResult;

class FlatSigningProvider;
class SigningProvider;

/** Destinations and amounts of an outputs argument, in its order. A "data" output is a
 *  CNoDestination holding its whole script, paired with 0. */
using ParsedTxOutputs = std::vector<std::pair<CTxDestination, CAmount>>;

/**
 * A new version-2 transaction with the given lock time (null for 0), inputs and outputs. The
 * lock time is set first because the inputs' default sequence depends on it. With `rbf` true
 * and at least one input, some input must signal replaceability (a sequence of at most
 * 0xfffffffd), else -8.
 */
CMutableTransaction BuildRawTransaction(const UniValue& inputs, const UniValue& outputs, const UniValue& locktime,
                                        std::optional<bool> rbf);

/**
 * Appends one input per element of `inputs` (null counts as an empty array): {"txid", "vout",
 * "sequence" (optional)}. An input without a numeric "sequence" gets 0xfffffffd when `rbf` is
 * absent or true, else 0xfffffffe under a non-zero lock time and 0xffffffff under lock time 0.
 */
void AddTxInputs(CMutableTransaction& tx, const UniValue& inputs, std::optional<bool> rbf);

/** The outputs argument as one object: an object unchanged, an array of one-member objects
 *  joined in order with repeated keys kept (ParseTxOutputs refuses them). -8 for null or a
 *  malformed element. */
UniValue NormalizeTxOutputs(const UniValue& outputs);

/**
 * The members of an outputs object in order: address → amount in COIN, or "data" → hex bytes
 * for a data-carrier output (0x6a and one push). -5 for a text that is no address, -8 for a
 * destination met twice (two texts of one address included) or a second "data".
 */
ParsedTxOutputs ParseTxOutputs(const UniValue& outputs);

/** NormalizeTxOutputs, ParseTxOutputs, then one output per parsed pair appended to `tx`. */
void AddTxOutputs(CMutableTransaction& tx, const UniValue& outputs);

/**
 * Adds a coin to `coins` (replacing one there) per "prevtxs" entry {"txid", "vout",
 * "scriptPubKey", "amount" (optional)}; an entry without "amount" gets MAX_MONEY, the marker of
 * an unknown amount, at height 1. With a `provider`, a pay-to-script-hash or witness
 * script-hash entry must also carry its "witnessScript" or "redeemScript", which is checked
 * against the output script and added to the provider with its witness script-hash output
 * (entries already there are kept). -22 for a malformed entry or an unspent coin of the same
 * outpoint with another script, -8 for missing or mismatched scripts.
 */
void ParsePrevoutsJson(const UniValue& prevtxs, FlatSigningProvider* provider, std::map<COutPoint, Coin>& coins);

/**
 * Signs every input of `tx` that `provider` can sign, spending `coins`, with the hash type named
 * by `sighash` (null for the default) under the signing rules in force, then writes the result
 * with SignResultToJson. -8 for an unknown hash-type name, before any input is signed.
 */
void SignRawTransactionWithProvider(CMutableTransaction& tx, const SigningProvider& provider,
                                    const std::map<COutPoint, Coin>& coins, const UniValue& sighash, UniValue& result);

/**
 * Writes "hex", "complete", then "fee" and "feerate" (only with `inputs_amount_sum`; the fee is
 * negative when the outputs exceed it) and "errors" (one entry per input error, followed by the
 * entries `result` already held; nothing when there are no errors). Keys already in `result`
 * are set in place. -3 "Missing amount for CTxOut(...)" when an input's amount was not given,
 * and then nothing is written.
 */
void SignResultToJson(const CMutableTransaction& tx, bool complete, const std::map<COutPoint, Coin>& coins,
                      const std::map<int, bilingual_str>& input_errors, UniValue& result,
                      const std::optional<CAmount>& inputs_amount_sum = std::nullopt);

/** The reply SignResultToJson writes, as the signing commands describe it. */
RPCResult SignResultDoc();

/** The "iswitness" argument of the commands that decode a transaction's hex (decoderawtransaction,
 *  converttopsbt, fundrawtransaction). */
RPCArg IsWitnessArgDoc();

/** The help lines naming the signature hash types the signing commands accept, one a line. */
inline constexpr char SIGHASH_TYPE_NAMES_HELP[] = "       \"DEFAULT\"\n"
                                                  "       \"ALL\"\n"
                                                  "       \"NONE\"\n"
                                                  "       \"SINGLE\"\n"
                                                  "       \"ALL|ANYONECANPAY\"\n"
                                                  "       \"NONE|ANYONECANPAY\"\n"
                                                  "       \"SINGLE|ANYONECANPAY\"\n"
                                                  "       Append \"|UNIFIED\" for the unified signature hash\n";

#endif // HALMIRET_RPC_RAWTRANSACTION_UTIL_H

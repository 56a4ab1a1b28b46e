#ifndef HALMIRET_CORE_IO_H
#define HALMIRET_CORE_IO_H

// Text forms of consensus objects: the script text language (read and written), hex forms of
// transactions, headers and blocks, signature-hash names, and the JSON renderings of amounts, fee
// rates, scripts and transactions used by RPC and REST.
//
// Readers never throw for bad hex or bytes: they answer false (ParseScriptText alone throws, with
// one of two fixed messages). Free functions; the two name tables are built once under the
// thread-safe initialisation of function-local statics and only read afterwards.

#include <consensus/amount.h>
#include <json/univalue.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <primitives/transaction_decode.h>
#include <script/script.h>
#include <util/result.h>
#include <util/uint256.h>

#include <string>

class CFeeRate;
class CTxUndo;
class SigningProvider;

/** How much of a transaction TxToUniv shows; 0 (ids only) is handled by the block renderer. */
enum class TxVerbosity {
    SHOW_TXID = 0,
    SHOW_DETAILS = 1,
    SHOW_DETAILS_AND_PREVOUT = 2,
};

// Reading

/** The script text form: decimal numbers, 0x-prefixed raw bytes, 'quoted' pushes and opcode names
 *  (with or without "OP_"). Throws std::runtime_error at the first word it cannot read. */
CScript ParseScriptText(const std::string& text);

/** Hex text to a transaction; `tx` is written only on success. */
bool DecodeHexTransaction(CMutableTransaction& tx, const std::string& hex, bool allow_legacy, bool allow_extended);

/** Hex text to an 80- or 166-byte header; trailing bytes are ignored. On false `header` is junk. */
bool DecodeHexBlockHeader(CBlockHeader& header, const std::string& hex);

/** Hex text to a whole block (transactions with witness allowed); trailing bytes are ignored. */
bool DecodeHexBlock(CBlock& block, const std::string& hex);

/** One of the 13 names ("DEFAULT", "ALL", ..., "SINGLE|ANYONECANPAY|UNIFIED") to its hash type. */
util::Result<int> ParseSighashName(const std::string& name);

// Writing

/** Eight decimals: 150000000 is 1.50000000. */
UniValue AmountToUniValue(const CAmount& amount);
/** Units per virtual byte with three decimals. */
UniValue FeeRateToUniValue(const CFeeRate& rate);
/** The name of a hash-type byte, or "" when it has none (0 has none). */
std::string SighashName(int hash_type);
/** Assembly text; with `decode_sighash`, DER signatures show their hash type as "[NAME]". */
std::string ScriptToAsmText(const CScript& script, bool decode_sighash = false);
/** Adds "asm", "hex" (with `with_hex`), "address" (with `with_address`) and "type" to `out`. */
void ScriptToJson(const CScript& script, UniValue& out, bool with_hex, bool with_address,
                  const SigningProvider* provider = nullptr);
/** The script text form that ParseScriptText reads back to the same bytes. */
std::string FormatScriptText(const CScript& script);
/** Lower-case hex of the serialization with witness data. */
std::string EncodeHexTransaction(const CTransaction& tx);
/**
 * The RPC object of a transaction. `undo` holds the spent coins in input order; undo data with
 * fewer coins than inputs is ignored (no "prevout", no "fee"). Throws NonFatalCheckError for a
 * verbosity below SHOW_DETAILS or a fee outside the money range.
 */
void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool with_hex = true,
              const CTxUndo* undo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS);

#endif // HALMIRET_CORE_IO_H

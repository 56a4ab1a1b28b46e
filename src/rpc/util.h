#ifndef HALMIRET_RPC_UTIL_H
#define HALMIRET_RPC_UTIL_H

// The self-describing command machinery. Every RPC command is one RPCHelpMan: its name, a
// description, the tree of its arguments (RPCArg), the alternative shapes of its result
// (RPCResult in an RPCResultList), example calls and the handler. From that one description the
// RPC layer derives the table entry's argument names, the help text, the checks of the argument
// count and of each argument's JSON type, typed access to arguments by name, the argument-
// conversion rows, and (with -rpcdoccheck) the check of the returned value against the result
// documentation.
//
// Below the machinery stand the pieces every command subsystem shares: argument parsers and
// error builders with fixed codes and texts, the key and multisig readers, and the builders of
// help example lines and of common result documentation.
//
// Ownership: all types are plain values. An RPCHelpMan owns its arguments, results and examples;
// an RPCArg or RPCResult owns its inner list; copying copies the whole subtree. A description is
// built afresh for every call and every help request and is never changed after construction,
// except for the pointer to the request being executed.
//
// Failure: a description that breaks its consistency rules is a programming error and raises
// NonFatalCheckError while it is built. HandleRequest throws the help text as a
// std::runtime_error for a help request or a wrong argument count, and the JSON error -3 for a
// wrongly typed argument. Rendering failures are exceptions; no partial text escapes.
//
// Thread safety: a description belongs to the one thread that built it; only the option store
// (for -rpcdoccheck) is shared, and it has its own lock.

#include <common/messages.h>
#include <json/univalue.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/addresstype.h>
#include <script/outputtype.h>
#include <script/pubkey.h>
#include <util/amount.h>
#include <util/check.h>
#include <util/translation.h>
#include <util/uint256.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class CBlockIndex;
struct PartiallySignedTransaction;
class FlatSigningProvider;
class SigningProvider;

/** Where a described node sits, for help rendering. */
enum class OuterKind {
    IN_ARRAY = 0,  //!< an element of an array
    IN_OBJECT = 1, //!< a member of an object, shown with its key
    TOP_LEVEL = 2, //!< the argument or result itself
};

struct RPCArgDisplayOptions {
    //! Values given for this argument are not type-checked.
    bool no_type_check{false};
    //! Replaces the generated one-line summary in help.
    std::string oneline_description{};
    //! Empty, or two texts: [0] the type shown after a member's key, [1] the type in the
    //! description column.
    std::vector<std::string> type_text_override{};
    //! Left out of help texts; help stops listing at the first hidden argument.
    bool hidden_in_help{false};
    //! A field of an options object that may share its name with a top-level argument.
    bool also_positional{false};
};

struct RPCArg {
    enum class Type {
        OBJ = 0,
        ARR = 1,
        STR = 2,
        NUM = 3,
        BOOL = 4,
        OBJ_NAMED_PARAMS = 5, //!< an options object whose members may also be passed by name
        OBJ_USER_KEYS = 6,    //!< an object whose keys the caller chooses
        AMOUNT = 7,           //!< a number or a decimal string, checked by the amount parser
        STR_HEX = 8,
        RANGE = 9, //!< an end, or a [begin,end] pair, checked by the range parser
    };

    enum class Presence {
        REQUIRED = 0,  //!< must be given
        OMITTABLE = 1, //!< may be left out and then has no value
    };
    //! A help-only description of the default; the handler applies the default itself.
    using DefaultText = std::string;
    //! The value used when the argument is left out.
    using Default = UniValue;
    using Fallback = std::variant<Presence, DefaultText, Default>;

    //! One name, or aliases joined by '|' (the first is the primary name).
    const std::string m_names;
    const Type m_type;
    //! Empty, or one kind per name of m_names.
    const std::vector<Type> m_type_per_name;
    const std::vector<RPCArg> m_inner;
    const Fallback m_fallback;
    const std::string m_description;
    const RPCArgDisplayOptions m_opts;

    /** A scalar argument. */
    RPCArg(std::string name, Type type, Fallback fallback, std::string description, RPCArgDisplayOptions opts = {})
        : m_names{std::move(name)},
          m_type{std::move(type)},
          m_fallback{std::move(fallback)},
          m_description{std::move(description)},
          m_opts{std::move(opts)}
    {
        CHECK_NONFATAL(type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS);
    }

    /** An object or array argument with its members or element description. */
    RPCArg(std::string name, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner, RPCArgDisplayOptions opts = {})
        : m_names{std::move(name)},
          m_type{std::move(type)},
          m_inner{std::move(inner)},
          m_fallback{std::move(fallback)},
          m_description{std::move(description)},
          m_opts{std::move(opts)}
    {
        CHECK_NONFATAL(type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS);
    }

    /** An argument whose kind depends on the name it is passed under (one kind per alias). */
    RPCArg(std::string names, std::vector<Type> types, Fallback fallback, std::string description, std::vector<RPCArg> inner = {}, RPCArgDisplayOptions opts = {})
        : m_names{std::move(names)},
          m_type{types.at(0)},
          m_type_per_name{std::move(types)},
          m_inner{std::move(inner)},
          m_fallback{std::move(fallback)},
          m_description{std::move(description)},
          m_opts{std::move(opts)}
    {
        CHECK_NONFATAL(m_type_per_name.size() == size_t(std::count(m_names.begin(), m_names.end(), '|')) + 1);
    }

    /** m_names up to the first '|'. */
    std::string PrimaryName() const;
    /** m_names, which must hold no alias (a non-fatal check otherwise). */
    std::string GetName() const;
    /** False only for Presence::REQUIRED. */
    bool MayBeOmitted() const;
    /** The type as help shows it; "unknown argument type" for a value beyond RANGE. */
    std::string TypeText() const;

    /** The one-line summary used in the signature line and in nested rows. */
    std::string ToString(bool oneline) const;
    /** The summary as an object member: "\"name\":value". */
    std::string ToStringObj(bool oneline) const;
    /** The description column "(type, optional, default=...) text". */
    std::string FormatDescription(bool named) const;

    /** True when the value is acceptable at this argument's position, else the reason. */
    UniValue CheckValueType(const UniValue& value) const;
};

struct HelpSections;

struct RPCResult {
    enum class Type {
        OBJ = 0,
        ARR = 1,
        STR = 2,
        NUM = 3,
        BOOL = 4,
        JSON_NULL = 5,
        ANY_VALUE = 6,
        AMOUNT = 7,
        STR_HEX = 8,
        OBJ_DYNAMIC_KEYS = 9, //!< keys not literal; the first inner node describes every value
        ARR_FIXED_LENGTH = 10,
        NUM_TIMESTAMP = 11,
        ELLIPSIS = 12, //!< further content that is not described
    };

    const Type m_type;
    //! Key in the parent object; empty for array elements and the top level.
    const std::string m_key;
    const std::vector<RPCResult> m_inner;
    const bool m_optional;
    //! The node and everything below it are not checked against returned values.
    const bool m_no_type_check;
    const std::string m_description;
    //! The condition under which this whole shape applies; empty below the top.
    const std::string m_cond;

    RPCResult(Type type, std::string key, bool optional, std::string description, std::vector<RPCResult> inner = {}, bool no_type_check = false)
        : m_type{std::move(type)},
          m_key{std::move(key)},
          m_inner{std::move(inner)},
          m_optional{optional},
          m_no_type_check{no_type_check},
          m_description{std::move(description)}
    {
        CheckInnerDoc();
    }

    RPCResult(Type type, std::string key, std::string description, std::vector<RPCResult> inner = {}, bool no_type_check = false)
        : RPCResult{type, std::move(key), /*optional=*/false, std::move(description), std::move(inner), no_type_check} {}

    /** One shape of several, applying under `cond` (for example "for verbosity = 1"). */
    RPCResult(std::string cond, Type type, std::string key, std::string description, std::vector<RPCResult> inner)
        : m_type{std::move(type)},
          m_key{std::move(key)},
          m_inner{std::move(inner)},
          m_optional{false},
          m_no_type_check{false},
          m_description{std::move(description)},
          m_cond{std::move(cond)}
    {
        CHECK_NONFATAL(!m_cond.empty());
        CheckInnerDoc();
    }

    /** Appends the help rows of this node and of its inner nodes. */
    void ToSections(HelpSections& sections, OuterKind outer, int indent = 0) const;
    /** True when the value matches this description, else the reason (nested for containers). */
    UniValue CheckValueType(const UniValue& value) const;

private:
    void CheckInnerDoc() const;
};

struct RPCResultList {
    const std::vector<RPCResult> m_results;

    RPCResultList(RPCResult result) : m_results{std::move(result)} {}
    RPCResultList(std::initializer_list<RPCResult> results) : m_results{results} {}

    /** "\nResult:\n" or "\nResult (cond):\n" and the rows, for every shape but ANY_VALUE. */
    std::string FormatHelpText() const;
};

struct RPCHelpExamples {
    const std::string m_examples;
    explicit RPCHelpExamples(std::string examples) : m_examples{std::move(examples)} {}
    /** "\nExamples:\n" and the text, or nothing when there are no examples. */
    std::string FormatSection() const;
};

/** One help row: a left text without line feeds and a right text that may span lines. */
struct HelpSection {
    std::string m_left;
    std::string m_right;
};

/** Rows laid out in two columns, the right one starting 4 blanks after the widest left text. */
struct HelpSections {
    std::vector<HelpSection> m_sections;
    //! The widest left text at the time its row was pushed.
    size_t m_max_left{0};

    void PushRow(HelpSection section);
    /** Appends the rows of an argument's inner structure. */
    void PushArg(const RPCArg& arg, size_t indent, OuterKind outer);
    std::string ToString() const;
};

/** The expected JSON type of an argument kind; none for the kinds their parsers check. */
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type);
/** The expected JSON type of a result kind; none for ANY_VALUE and ELLIPSIS. */
std::optional<UniValue::VType> ExpectedType(RPCResult::Type type);

/** The check of Arg<>: the argument is required or has a default value. */
void CheckRequiredOrDefault(const RPCArg& param);

/** The given value at position i, else the default value, else null; `check` vets the description first. */
const UniValue* DetailMaybeArg(void (*check)(const RPCArg&), const std::vector<RPCArg>& params, const JSONRPCRequest* req, size_t i);

class RPCHelpMan
{
public:
    using RPCMethodImpl = std::function<UniValue(const RPCHelpMan&, const JSONRPCRequest&)>;

    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResultList results, RPCHelpExamples examples);
    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResultList results, RPCHelpExamples examples, RPCMethodImpl fun);

    /**
     * Runs the command on a request whose params are positional. ARG_TABLE returns the
     * conversion rows; HELP or a wrong argument count throws the help text; a wrongly typed
     * argument throws the JSON error -3; under -rpcdoccheck a result that matches no documented
     * shape throws std::runtime_error. Exceptions of the handler pass unchanged.
     */
    UniValue HandleRequest(const JSONRPCRequest& request) const;

    /**
     * The argument of primary name `key`, converted: Arg<UniValue> and Arg<std::string> give a
     * reference, Arg<bool>, Arg<int> and Arg<uint64_t> a value. Only for arguments that are
     * required or have a default value; only while the handler runs.
     */
    template <typename R>
    auto Arg(std::string_view key) const
    {
        const size_t i{GetParamIndex(key)};
        if constexpr (std::is_integral_v<R>) {
            return ArgValue<R>(i);
        } else {
            return ArgValue<const R&>(i);
        }
    }

    /**
     * The argument of primary name `key` when given, else its default value, else nothing:
     * MaybeArg<UniValue> and MaybeArg<std::string> give a pointer (null for nothing),
     * MaybeArg<double> and MaybeArg<bool> a std::optional.
     */
    template <typename R>
    auto MaybeArg(std::string_view key) const
    {
        const size_t i{GetParamIndex(key)};
        if constexpr (std::is_arithmetic_v<R>) {
            return OptionalArg<std::optional<R>>(i);
        } else {
            return OptionalArg<const R*>(i);
        }
    }

    /** Whether n positional parameters are acceptable. */
    bool AcceptsArgCount(size_t num_args) const;
    /** "default" gives the full help text, "args_cli" the argument listing. */
    std::string HelpTextInFormat(const std::string& format) const;
    std::string FormatHelpText() const;
    std::string FormatArgsCli() const;
    /** The argument-conversion rows [name, position, parameter name, is-string]. */
    UniValue ArgTable() const;
    /** (names, named-only) for each parameter; options fields precede their options object. */
    std::vector<std::pair<std::string, bool>> CollectArgNames() const;
    /** The position of the first argument whose primary name is `key`. */
    size_t GetParamIndex(std::string_view key) const;

    const std::string m_name;

private:
    template <typename R>
    R ArgValue(size_t i) const;
    template <typename R>
    R OptionalArg(size_t i) const;

    const RPCMethodImpl m_handler;
    const std::string m_description;
    const std::vector<RPCArg> m_args;
    const RPCResultList m_results;
    const RPCHelpExamples m_examples;
    //! The request being executed; set only while the handler runs.
    mutable const JSONRPCRequest* m_req{nullptr};

    friend class CRPCCommandTable;
};

// ---------------------------------------------------------------------------------------------
// Shared argument parsers and error builders
//
// The command subsystems turn JSON arguments into typed values and failures into JSON-RPC errors
// with these routines, so every command reports one fault in the same words. Each throws a
// JSON-RPC error object (MakeRpcErrorObject) as a UniValue; a UniValue accessor's type error on a
// value of the wrong kind passes through unchanged, and the dispatcher reports it as -3. Nothing
// here logs or keeps state.

/** What CheckObjectKeys expects of one member: any kind, or exactly `type`. */
struct ExpectedJsonType {
    bool any{false};
    UniValue::VType type{UniValue::VNULL};
};

/**
 * Checks an object's members, in ascending key order of `expected`: a missing or null member is
 * -3 "Missing <key>" unless `allow_null`; a member of another kind is -3 "JSON value of type ...
 * for field ... is not of expected type ...". With `strict`, a member not in `expected` is -3
 * "Unexpected key <key>".
 */
void CheckObjectKeys(const UniValue& object, const std::map<std::string, ExpectedJsonType>& expected, bool allow_null, bool strict);

/** A 64-digit hex string as the 256-bit value it names (most significant byte first); -8 otherwise. */
uint256 ParseHashArg(const UniValue& value, std::string_view name);
/** ParseHashArg of the object's member `key` (null when absent), named by the key. */
uint256 ParseHashField(const UniValue& object, std::string_view key);
/** The bytes of a non-empty, even-length hex string; -8 otherwise (a non-string counts as ""). */
std::vector<unsigned char> ParseHexArg(const UniValue& value, std::string_view name);
std::vector<unsigned char> ParseHexField(const UniValue& object, std::string_view key);
/** An end n as (0, n) or a pair [begin, end], both inclusive; -8 for a malformed, negative,
 *  inverted, too high (2^31 or more) or too large (1,000,000 or more entries) range. */
std::pair<int64_t, int64_t> ParseRangeArg(const UniValue& value);
/** Each element a hex transaction (the witness-extended form); -22 for one that does not decode. */
std::vector<CTransactionRef> ParseHexTransactionArray(const UniValue& value);

/** A number or decimal string with at most `decimals` decimals, in 0 to MAX_MONEY; -3 otherwise. */
CAmount ParseAmountValue(const UniValue& value, int decimals);
/** An amount in COIN per 1,000 virtual bytes, below one COIN; -8 for one COIN or more. */
CFeeRate ParseFeeRateArg(const UniValue& value);
/** A confirmation target in 1 to `max_target`; -8 otherwise. */
unsigned int ParseConfTarget(const UniValue& value, unsigned int max_target);
/** Null gives the default; a bool gives 1 or 0 when allowed (-3 otherwise); else a 32-bit integer. */
int ParseVerbosity(const UniValue& value, int default_verbosity, bool allow_bool);
/** Null gives 0 (the default hash type); a string is a signature-hash name such as "ALL" or
 *  "SINGLE|ANYONECANPAY|UNIFIED"; -8 with the name parser's text for an unknown name. */
int ParseSighashArg(const UniValue& value);

/** "PSBT of %d bytes in base64 exceeds the server's request body limit of %d bytes" when a
 *  base64 PSBT of `base64_size` bytes leaves less than REQUEST_ENVELOPE_ALLOWANCE of
 *  CurrentMaxRequestBodySize for the request that carries it back, which the server would then
 *  not read; none when it fits. */
std::optional<std::string> PsbtOverRequestLimit(size_t base64_size);
/** The base64 text of `psbt` for a reply whose caller is to send it back; throws -1 with the
 *  PsbtOverRequestLimit text when it does not fit. */
std::string EncodeBase64PsbtForReply(const PartiallySignedTransaction& psbt);

/** -22 for a sighash mismatch, -8 for a signer without PSBT support, -25 for every other error. */
RpcErrorCode PsbtErrorCode(common::PSBTError error);
UniValue MakePsbtRpcError(common::PSBTError error);
/** -27 for outputs already in the UTXO set, -26 for a mempool rejection, -25 for every other error. */
RpcErrorCode TransactionErrorCode(node::TransactionError error);
/** The error object with `message`, or the error's own text when `message` is empty. */
UniValue MakeTransactionRpcError(node::TransactionError error, const std::string& message = "");

/** Sets "warnings" of `result` to the texts when there are any; no member otherwise. */
void AppendWarningsField(const UniValue& warnings, UniValue& result);
void AppendWarningsField(const std::vector<bilingual_str>& warnings, UniValue& result);
/** The English texts as a JSON array; the list must not be empty (a non-fatal check). */
UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings);
/** A JSON number holding `value` (a real, never an integer, whatever its value). */
UniValue RealValue(double value);

/** The description of the "warnings" result field: one string under -deprecatedrpc=warnings,
 *  else an array of strings. */
RPCResult WarningsResult();

/** -32601 "Method not available for wallet-restricted RPC users" for a caller bound to a wallet
 *  (or to none): commands that act on node-wide state call it first. */
void EnsureNotWalletRestricted(const JSONRPCRequest& request);

/** The target of the entry's compact bits under `pow_limit`; one that cannot be derived is a
 *  non-fatal check failure. */
uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit);

// ---------------------------------------------------------------------------------------------
// Keys

/** A hex public key of 33 or 65 bytes that is a point of the curve; -5 otherwise. */
CPubKey ParsePubKeyHex(const std::string& hex);

/**
 * The full public key behind an address, taken from `keystore`: -5 for a text that is no address
 * of this network, for an address without a single key behind it, or for a key the store does
 * not hold; -32603 for a stored key that is not a point of the curve.
 */
CPubKey PubKeyFromAddress(const SigningProvider& keystore, const std::string& address);

/**
 * The destination of a `required`-of-n bare multisig script over `pubkeys` (sorted byte-wise
 * when `sort`), stored in `script_out` and added to `keystore`. Any uncompressed key makes the
 * type legacy, whatever was asked. -8 for fewer than one required signature, fewer keys than
 * required, more than 20 keys, or a legacy script above 520 bytes (script_out is already set
 * then).
 */
CTxDestination MakeMultisigDestination(int required, const std::vector<CPubKey>& pubkeys, OutputType type, FlatSigningProvider& keystore,
                                       CScript& script_out, bool sort);

/**
 * The output scripts of a scan object: a descriptor text (positions 0 to 1000 when ranged), or an
 * object {"desc": text, "range": end or [begin,end]}. Every descriptor the text yields is
 * expanded at every position, position by position, in the text's order; keys and scripts go to
 * `provider`, and with `expand_priv` the private keys too. -8 for a malformed scan object or
 * range, -5 for a text that does not parse or a position that needs a missing private key
 * (`provider` then keeps what the earlier positions added).
 */
std::vector<CScript> ExpandDescriptorScanObject(const UniValue& scanobject, FlatSigningProvider& provider, bool expand_priv);

/** The names of the output-script kinds in their numeric order, joined by ", ". */
std::string ListOutputTypeNames();

// ---------------------------------------------------------------------------------------------
// Help examples and shared result documentation
//
// Each example builder returns one line ending in "\n"; the texts are inserted as they are, with
// no escaping and no check against the command's arguments. Pure functions.

/** (argument name, value) pairs of a named example, in order. */
using NamedExampleArgs = std::vector<std::pair<std::string, UniValue>>;

/** "> vorlane-cli <method> <args>\n"; the blank after the method is written even for no args. */
std::string FormatCliHelpExample(const std::string& method, const std::string& args);
/** A curl call of JSON-RPC 2.0 with `params` as the text inside the parameter array. */
std::string FormatRpcHelpExample(const std::string& method, const std::string& params);
/** "> vorlane-cli -named <method> name=value ...\n", values quoted for a shell where needed. */
std::string FormatCliNamedHelpExample(const std::string& method, const NamedExampleArgs& args);
/** A curl call of JSON-RPC 2.0 with the pairs as the parameter object (a repeated name keeps its
 *  first place and takes the later value). */
std::string FormatRpcNamedHelpExample(const std::string& method, const NamedExampleArgs& args);

/** The members "asm", "desc", "hex", "address" (optional) and "type" of an output script object. */
std::vector<RPCResult> ScriptPubKeyResultDoc();

/** The JSON description of a destination: "isscript", "iswitness" and the witness program,
 *  as far as the destination's kind has them. */
UniValue DescribeDestination(const CTxDestination& dest);

#endif // HALMIRET_RPC_UTIL_H

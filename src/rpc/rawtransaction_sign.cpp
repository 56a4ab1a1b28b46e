// signrawtransactionwithkey, which signs with keys given in the call, and decodescript.
//
// The private keys of a call live only in the call's signing provider (locked, wiped memory);
// no message of these commands repeats a key or the text it came in.

#include <rpc/rawtransaction.h>

#include <coins/coins.h>
#include <core_io.h>
#include <crypto/hash.h>
#include <crypto/sha256.h>
#include <node/coin.h>
#include <node/context.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <script/key_io.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>

#include <algorithm>
#include <map>

namespace {

/** Whether a public key of a template's solutions is compressed; 1-byte solutions (the counts
 *  of a multisig) are not keys. */
bool AllKeysCompressed(const std::vector<std::vector<unsigned char>>& solutions)
{
    // A solution passes when it is one byte long or when it is 33 bytes starting with 0x02 or
    // 0x03. For a 1-of-2 multisig the list is count, key, key, count, so one 65-byte key among
    // them makes the whole result false. An empty list yields true.
    return std::all_of(solutions.begin(), solutions.end(), [](const std::vector<unsigned char>& s) {
        return s.size() == 1 || (s.size() == 33 && (s[0] == 0x02 || s[0] == 0x03));
    });
}

} // namespace

// The call runs in a fixed order: decode the transaction, collect the given keys, look up the
// spent outputs, merge the caller's prevtxs, then sign. Nothing is signed until every argument
// before the sighash type has been read, and any error on the way ends the call with no result.
RPCHelpMan signrawtransactionwithkey()
{
    return RPCHelpMan{
        "signrawtransactionwithkey",
        "\nSign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second argument is an array of base58-encoded private\n"
        "keys that will be the only keys used to sign the transaction.\n"
        "The third optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain.\n",
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            {"privkeys", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The base58-encoded private keys for signing",
             {
                 {"privatekey", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "private key in base58-encoding"},
             }},
            {"prevtxs", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE, "The previous dependent transaction outputs",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                      {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "output script"},
                      {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "(required for P2SH) redeem script"},
                      {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "(required for P2WSH or P2SH-P2WSH) witness script"},
                      {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::OMITTABLE, "(required for Segwit inputs) the amount spent"},
                  }},
             }},
            {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultText{"DEFAULT for Taproot, ALL otherwise"},
             std::string{"The signature hash type. Must be one of:\n"} + SIGHASH_TYPE_NAMES_HELP},
        },
        SignResultDoc(),
        RPCHelpExamples{FormatCliHelpExample("signrawtransactionwithkey", "\"myhex\" \"[\\\"key1\\\",\\\"key2\\\"]\"") +
                        FormatRpcHelpExample("signrawtransactionwithkey", "\"myhex\", [\"key1\",\"key2\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CMutableTransaction mtx;
            // Only the extended (witness-capable) format is tried. In that format an input count
            // of zero reads as the witness marker, which is why the error text speaks of having at
            // least one input.
            if (!DecodeHexTransaction(mtx, request.params[0].AsString(), /*allow_legacy=*/false, /*allow_extended=*/true)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }

            FlatSigningProvider keystore;
            // Each key is stored under the hash of its public key, which is how the signer finds
            // it from a script. Repeating a key does no harm, as emplace keeps the first entry.
            // One bad entry rejects the whole call.
            for (const UniValue& text : request.params[1].AsArray().Values()) {
                // The message names no key: the text may be a real key with a typo.
                CKey key = DecodeSecret(text.AsString());
                if (!key.IsValid()) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
                // The public key and its ID must be taken before the private key is moved into the
                // provider below; the local key may not be used after that move.
                const CPubKey pubkey = key.GetPubKey();
                const CKeyID key_id = pubkey.GetID();
                keystore.pubkey_by_id.emplace(key_id, pubkey);
                keystore.key_by_id.emplace(key_id, std::move(key));
            }

            std::map<COutPoint, Coin> coins;
            // These entries only name the outpoints to look up. A default Coin counts as spent, so
            // an outpoint that stays unfilled is later seen as unknown and not as an output with
            // an empty script. Inputs that name the same outpoint share one entry.
            for (const CTxIn& txin : mtx.vin) coins.emplace(txin.prevout, Coin{});
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            // The mempool and chain state are required here, before the lookup that is handed the
            // node context.
            EnsureMempool(node);
            EnsureChainman(node);
            // The lookup must come before ParsePrevoutsJson, which compares the caller's scripts
            // with the coins found here and then replaces those coins by the caller's version. In
            // the other order that comparison would find only empty placeholders.
            node::FindCoins(node, coins);
            ParsePrevoutsJson(request.params[2], &keystore, coins);

            UniValue result(UniValue::VOBJ);
            // The keystore now holds both the keys and the redeem or witness scripts that
            // ParsePrevoutsJson added, so it is all the signer has to work with; no wallet takes
            // part.
            SignRawTransactionWithProvider(mtx, keystore, coins, request.params[3], result);
            return result;
        },
    };
}

// The handler first describes the script itself, then adds the "p2sh" address and the "segwit"
// object as far as the script can be wrapped. Each early return hands back what has been gathered
// so far, so a script that cannot be wrapped is not an error.
RPCHelpMan decodescript()
{
    const std::string types = ListOutputTypeNames();
    return RPCHelpMan{
        "decodescript",
        "\nDecode a hex-encoded script.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hex-encoded script"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "asm", "Disassembly of the script"},
                      {RPCResult::Type::STR, "desc", "Inferred descriptor for the script"},
                      {RPCResult::Type::STR, "address", /*optional=*/true, "The Vorlane address (only if a well-defined address exists)"},
                      {RPCResult::Type::STR, "type", "The output type (e.g. " + types + ")"},
                      {RPCResult::Type::STR, "p2sh", /*optional=*/true,
                       "address of P2SH script wrapping this redeem script (not returned for types that should not be wrapped)"},
                      {RPCResult::Type::OBJ, "segwit", /*optional=*/true,
                       "Result of a witness output script wrapping this redeem script (not returned for types that should not be wrapped)",
                       {
                           {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                           {RPCResult::Type::STR, "desc", "Inferred descriptor for the script"},
                           {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                           {RPCResult::Type::STR, "address", /*optional=*/true, "The Vorlane address (only if a well-defined address exists)"},
                           {RPCResult::Type::STR, "type", "The type of the output script (one of: " + types + ")"},
                           {RPCResult::Type::STR, "p2sh-segwit", "address of the P2SH script wrapping this witness redeem script"},
                       }},
                  }},
        RPCHelpExamples{FormatCliHelpExample("decodescript", "\"hexstring\"") + FormatRpcHelpExample("decodescript", "\"hexstring\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            UniValue r(UniValue::VOBJ);
            CScript script;
            // An empty argument skips the hex parser and leaves an empty script, which is
            // described like any other.
            if (!request.params[0].AsString().empty()) {
                const std::vector<unsigned char> bytes = ParseHexArg(request.params[0], "argument");
                script = CScript(bytes.begin(), bytes.end());
            }
            ScriptToJson(script, r, /*with_hex=*/false, /*with_address=*/true);

            std::vector<std::vector<unsigned char>> solutions;
            const TxoutType type = SolveScriptTemplate(script, solutions);
            // This judges only the kind of template. The listed kinds are never wrapped; a type
            // added to TxoutType falls under the default and counts as wrappable until it is
            // listed here.
            const bool can_wrap_kind = [&] {
                switch (type) {
                case TxoutType::ANCHOR:
                case TxoutType::SCRIPTHASH:
                case TxoutType::NULL_DATA:
                case TxoutType::WITNESS_V1_TAPROOT:
                case TxoutType::WITNESS_UNKNOWN:
                case TxoutType::CHECKMODERNSIG:
                case TxoutType::CHECKMODERNPOLICY:
                    return false;
                default:
                    return true;
                }
            }();
            // The size test guards the read of the first byte, so an empty script counts as
            // spendable. A script that starts with OP_RETURN, or is longer than MAX_SCRIPT_SIZE,
            // could never be satisfied, and an address for it would lose the coins.
            const bool spendable = !(script.size() > 0 && script[0] == OP_RETURN) && script.size() <= MAX_SCRIPT_SIZE;
            // The scan goes opcode by opcode, not byte by byte, so pushed data cannot trigger it:
            // in the bytes 01 ba, the ba is data and not OP_CHECKSIGADD. These opcodes have their
            // meaning only in tapscript, which neither P2SH nor witness version 0 runs.
            const bool success_ops = [&] {
                CScript::const_iterator it = script.begin();
                opcodetype op;
                while (script.GetOp(it, op)) {
                    if (op == OP_CHECKSIGADD || IsOpSuccessOpcode(op)) return true;
                }
                return false;
            }();
            if (!can_wrap_kind || !script.HasOnlyValidOps() || !spendable || success_ops) return r;

            r.AppendField("p2sh", DestinationToAddress(ScriptHash(script)));

            bool segwit_wrap{false};
            // P2SH wrapping was allowed above for each type that gets here, but witness wrapping
            // is narrower. The two switches belong together: a new type that the first one lets
            // through must also get a case here, or it ends in the unreachable branch.
            switch (type) {
            case TxoutType::NONSTANDARD:
            // Only the hash of the key is known for PUBKEYHASH, so whether the key is compressed
            // cannot be checked and the wrapping is offered regardless.
            case TxoutType::PUBKEYHASH:
                segwit_wrap = true;
                break;
            case TxoutType::PUBKEY:
            case TxoutType::MULTISIG:
                // Witness version 0 spends with uncompressed keys are not relayed by standard
                // policy, so a script with a 65-byte key gets a "p2sh" address but no "segwit"
                // object.
                segwit_wrap = AllKeysCompressed(solutions);
                break;
            // A witness program may sit inside P2SH but not inside another witness program, so
            // these two keep the "p2sh" field and stop here.
            case TxoutType::WITNESS_V0_KEYHASH:
            case TxoutType::WITNESS_V0_SCRIPTHASH:
                segwit_wrap = false;
                break;
            default:
                NONFATAL_UNREACHABLE();
            }
            if (!segwit_wrap) return r;

            FlatSigningProvider provider;
            CScript segwit_script;
            // Single-key scripts become the shorter key-hash program instead of a script-hash one.
            // For PUBKEY the solution is the key itself and is hashed here; for PUBKEYHASH it
            // already is the 20-byte hash, and hashing it again would give an address nobody can
            // spend from.
            if (type == TxoutType::PUBKEY) {
                segwit_script = ScriptForDestination(WitnessV0KeyHash(Hash160(solutions.at(0))));
            } else if (type == TxoutType::PUBKEYHASH) {
                segwit_script = ScriptForDestination(WitnessV0KeyHash(uint160(solutions.at(0))));
            } else {
                // The inner script is recorded so that the descriptor inferred for the P2WSH
                // output can look behind its hash. For the key-hash forms the provider stays
                // empty.
                provider.script_by_id.emplace(CScriptID(script), script);
                segwit_script = ScriptForDestination(WitnessV0ScriptHash(script));
            }
            UniValue sr(UniValue::VOBJ);
            ScriptToJson(segwit_script, sr, /*with_hex=*/true, /*with_address=*/true, &provider);
            // This address hashes the witness output script, while the outer "p2sh" field hashes
            // the script that was passed in, so the two differ.
            sr.AppendField("p2sh-segwit", DestinationToAddress(ScriptHash(segwit_script)));
            r.AppendField("segwit", std::move(sr));
            return r;
        },
    };
}

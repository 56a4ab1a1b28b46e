// decodepsbt with its input and output records, and UpdatePsbtFromNode, which completes a PSBT
// from what the node knows.

#include <rpc/rawtransaction.h>

#include <coins/coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <index/txindex.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/psbt.h>
#include <psbt.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <txmempool.h>
#include <util/random.h>
#include <util/string.h>
#include <util/base58.h>
#include <util/bip32.h>
#include <util/hex.h>
#include <util/sync.h>
#include <validation.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <span>

namespace {

// Implements the RPC commands that decode, create, convert, combine, finalize, join, update, sign
// and analyze PSBTs. Each command function returns an RPCHelpMan made of help text, argument and
// result descriptions, and a lambda that handles one request and keeps no state between calls. The
// usual path is base64 text in, a PartiallySignedTransaction in the middle, and base64 or JSON
// out. utxoupdatepsbt and descriptorprocesspsbt share UpdatePsbtFromNode and differ mainly in what
// their HidingSigningProvider lets through. In a PSBT, tx->vin runs parallel to inputs and
// tx->vout to outputs, so code that moves an entry must move its record with it.
const std::string TYPE_LIST_PREFIX{"The type (one of: "};

// Closes the bracket that the prefix opens: names "a, b" would give "The type (one of: a, b)". The
// list is fetched at the time of the call, so the text follows whatever ListOutputTypeNames()
// reports.
std::string TypeListDoc() { return TYPE_LIST_PREFIX + ListOutputTypeNames() + ")"; }

// Shared by the global, input and output sections of decodepsbt. It must name the same four fields
// that ProprietaryList writes.
std::vector<RPCResult> ProprietaryDoc()
{
    return {
        {RPCResult::Type::OBJ, "", "",
         {
             {RPCResult::Type::STR_HEX, "identifier", "The hex string for the proprietary identifier"},
             {RPCResult::Type::NUM, "subtype", "The number for the subtype"},
             {RPCResult::Type::STR_HEX, "key", "The hex for the key"},
             {RPCResult::Type::STR_HEX, "value", "The hex for the value"},
         }},
    };
}

// `what` is spliced into the descriptions only, so ScriptDoc("redeem") and ScriptDoc("witness")
// describe the same three fields. They are the fields expected from ScriptObject, which asks for
// the hex and leaves the address out; that is why no address appears here.
std::vector<RPCResult> ScriptDoc(const std::string& what)
{
    return {
        {RPCResult::Type::STR, "asm", "Disassembly of the " + what + " script"},
        {RPCResult::Type::STR_HEX, "hex", "The raw " + what + " script bytes, hex-encoded"},
        {RPCResult::Type::STR, "type", TypeListDoc()},
    };
}

// Describes one entry of TaprootKeyPathsArray: the three fields of KeyPathObject followed by
// leaf_hashes. Inputs and outputs both use it.
std::vector<RPCResult> TaprootDerivsDoc()
{
    return {
        {RPCResult::Type::OBJ, "", "",
         {
             {RPCResult::Type::STR, "pubkey", "The x-only public key this path corresponds to"},
             {RPCResult::Type::STR, "master_fingerprint", "The fingerprint of the master key"},
             {RPCResult::Type::STR, "path", "The path"},
             {RPCResult::Type::ARR, "leaf_hashes", "The hashes of the leaves this pubkey appears in",
              {{RPCResult::Type::STR_HEX, "hash", "The hash of a leaf this pubkey appears in"}}},
         }},
    };
}

// The result is an object whose keys are data, the hash in hex, and not fixed names. That is why
// it has a dynamic-keys type with a single sample member. It is marked optional because
// InputRecord leaves out a preimage map that is empty.
RPCResult PreimagesDoc(const std::string& key)
{
    return {RPCResult::Type::OBJ_DYNAMIC_KEYS, key, /*optional=*/true, "",
            {{RPCResult::Type::STR, "hash", "The hash and preimage that corresponds to it."}}};
}

/** The description of decodepsbt's "inputs"; built once, it holds most of the command's help. */
const RPCResult& DecodedPsbtInputsDoc()
{
    // A function-local static is built on the first call, under the language's own one-time guard,
    // and lives until the program ends, so returning a reference to it is valid. The members
    // marked optional match the tests in InputRecord: a field that is written only under a
    // condition there has to be optional here.
    static const RPCResult doc{
        RPCResult::Type::ARR, "inputs", "",
        {
            {RPCResult::Type::OBJ, "", "",
             {
                 {RPCResult::Type::OBJ, "non_witness_utxo", /*optional=*/true, "Decoded network transaction for non-witness UTXOs",
                  {{RPCResult::Type::ELLIPSIS, "", ""}}},
                 {RPCResult::Type::OBJ, "witness_utxo", /*optional=*/true, "Transaction output for witness UTXOs",
                  {
                      {RPCResult::Type::NUM, "amount", "The value in COIN"},
                      {RPCResult::Type::OBJ, "scriptPubKey", "",
                       {
                           {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                           {RPCResult::Type::STR, "desc", "Inferred descriptor for the script"},
                           {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                           {RPCResult::Type::STR, "address", /*optional=*/true, "The Vorlane address (only if a well-defined address exists)"},
                           {RPCResult::Type::STR, "type", TypeListDoc()},
                       }},
                  }},
                 {RPCResult::Type::OBJ_DYNAMIC_KEYS, "partial_signatures", /*optional=*/true, "",
                  {{RPCResult::Type::STR, "pubkey", "The public key and signature that corresponds to it."}}},
                 {RPCResult::Type::STR, "sighash", /*optional=*/true, "The sighash type to be used"},
                 {RPCResult::Type::OBJ, "redeem_script", /*optional=*/true, "", ScriptDoc("redeem")},
                 {RPCResult::Type::OBJ, "witness_script", /*optional=*/true, "", ScriptDoc("witness")},
                 {RPCResult::Type::ARR, "bip32_derivs", /*optional=*/true, "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "pubkey", "The public key with the derivation path as the value."},
                           {RPCResult::Type::STR, "master_fingerprint", "The fingerprint of the master key"},
                           {RPCResult::Type::STR, "path", "The path"},
                       }},
                  }},
                 {RPCResult::Type::OBJ, "final_scriptSig", /*optional=*/true, "",
                  {
                      {RPCResult::Type::STR, "asm", "Disassembly of the final signature script"},
                      {RPCResult::Type::STR_HEX, "hex", "The raw final signature script bytes, hex-encoded"},
                  }},
                 {RPCResult::Type::ARR, "final_scriptwitness", /*optional=*/true, "",
                  {{RPCResult::Type::STR_HEX, "", "hex-encoded witness data (if any)"}}},
                 PreimagesDoc("ripemd160_preimages"),
                 PreimagesDoc("sha256_preimages"),
                 PreimagesDoc("hash160_preimages"),
                 PreimagesDoc("hash256_preimages"),
                 {RPCResult::Type::STR_HEX, "taproot_key_path_sig", /*optional=*/true, "hex-encoded signature for the Taproot key path spend"},
                 {RPCResult::Type::ARR, "taproot_script_path_sigs", /*optional=*/true, "",
                  {
                      {RPCResult::Type::OBJ, "signature", /*optional=*/true, "The signature for the pubkey and leaf hash combination",
                       {
                           {RPCResult::Type::STR, "pubkey", "The x-only pubkey for this signature"},
                           {RPCResult::Type::STR, "leaf_hash", "The leaf hash for this signature"},
                           {RPCResult::Type::STR, "sig", "The signature itself"},
                       }},
                  }},
                 {RPCResult::Type::ARR, "taproot_scripts", /*optional=*/true, "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR_HEX, "script", "A leaf script"},
                           {RPCResult::Type::NUM, "leaf_ver", "The version number for the leaf script"},
                           {RPCResult::Type::ARR, "control_blocks", "The control blocks for this script",
                            {{RPCResult::Type::STR_HEX, "control_block", "A hex-encoded control block for this script"}}},
                       }},
                  }},
                 {RPCResult::Type::ARR, "taproot_bip32_derivs", /*optional=*/true, "", TaprootDerivsDoc()},
                 {RPCResult::Type::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
                 {RPCResult::Type::STR_HEX, "taproot_merkle_root", /*optional=*/true, "The hex-encoded Taproot merkle root"},
                 {RPCResult::Type::OBJ_DYNAMIC_KEYS, "unknown", /*optional=*/true, "The unknown input fields",
                  {{RPCResult::Type::STR_HEX, "key", "(key-value pair) An unknown key-value pair"}}},
                 {RPCResult::Type::ARR, "proprietary", /*optional=*/true, "The input proprietary map", ProprietaryDoc()},
             }},
        }};
    return doc;
}

/** The description of decodepsbt's "outputs"; built once. */
const RPCResult& DecodedPsbtOutputsDoc()
{
    // The counterpart for OutputRecord, with the same lifetime as the inputs description. Every
    // member is optional because OutputRecord writes a field only when the PSBT holds something
    // for it, so an output with no data becomes an empty object.
    static const RPCResult doc{
        RPCResult::Type::ARR, "outputs", "",
        {
            {RPCResult::Type::OBJ, "", "",
             {
                 {RPCResult::Type::OBJ, "redeem_script", /*optional=*/true, "", ScriptDoc("redeem")},
                 {RPCResult::Type::OBJ, "witness_script", /*optional=*/true, "", ScriptDoc("witness")},
                 {RPCResult::Type::ARR, "bip32_derivs", /*optional=*/true, "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "pubkey", "The public key this path corresponds to"},
                           {RPCResult::Type::STR, "master_fingerprint", "The fingerprint of the master key"},
                           {RPCResult::Type::STR, "path", "The path"},
                       }},
                  }},
                 {RPCResult::Type::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
                 {RPCResult::Type::ARR, "taproot_tree", /*optional=*/true, "The tuples that make up the Taproot tree, in depth first search order",
                  {
                      {RPCResult::Type::OBJ, "tuple", /*optional=*/true, "A single leaf script in the taproot tree",
                       {
                           {RPCResult::Type::NUM, "depth", "The depth of this element in the tree"},
                           {RPCResult::Type::NUM, "leaf_ver", "The version of this leaf"},
                           {RPCResult::Type::STR, "script", "The hex-encoded script itself"},
                       }},
                  }},
                 {RPCResult::Type::ARR, "taproot_bip32_derivs", /*optional=*/true, "", TaprootDerivsDoc()},
                 {RPCResult::Type::OBJ_DYNAMIC_KEYS, "unknown", /*optional=*/true, "The unknown output fields",
                  {{RPCResult::Type::STR_HEX, "key", "(key-value pair) An unknown key-value pair"}}},
                 {RPCResult::Type::ARR, "proprietary", /*optional=*/true, "The output proprietary map", ProprietaryDoc()},
             }},
        }};
    return doc;
}

// The master key fingerprint as hex of its bytes in stored order. Both key path entries and global
// xpubs go through here, so the two print alike.
std::string FingerprintText(const KeyOriginInfo& origin) { return HexStr(origin.fingerprint); }

// With the apostrophe off, hardened steps are marked with "h". A path of 84 hardened and then 0
// reads as m/84h/0, which needs no quoting in a shell.
std::string PathText(const KeyOriginInfo& origin) { return HDKeypathToStringWithRoot(origin.path, /*apostrophe=*/false); }

// Takes the key as finished hex text, so that full public keys and x-only Taproot keys can share
// it. The entry is returned by value and stays open for more fields; TaprootKeyPathsArray appends
// leaf_hashes to it.
UniValue KeyPathObject(const std::string& pubkey_hex, const KeyOriginInfo& origin)
{
    UniValue entry(UniValue::VOBJ);
    entry.AppendField("pubkey", pubkey_hex);
    entry.AppendField("master_fingerprint", FingerprintText(origin));
    entry.AppendField("path", PathText(origin));
    return entry;
}

// The map is walked in key order, so the same PSBT gives the same list on each call. An empty map
// would give an empty array; the callers test for that first and leave the field out.
UniValue KeyPathsArray(const std::map<CPubKey, KeyOriginInfo>& derivs)
{
    UniValue list(UniValue::VARR);
    for (const auto& [pubkey, origin] : derivs) list.Append(KeyPathObject(HexStr(pubkey), origin));
    return list;
}

// Each x-only key maps to a pair: the hashes of the leaves it appears in, and its origin. The pair
// is unpacked in a second step because a structured binding can't be nested inside another.
UniValue TaprootKeyPathsArray(const TaprootKeyOrigins& derivs)
{
    UniValue list(UniValue::VARR);
    for (const auto& [xonly, leaves_origin] : derivs) {
        const auto& [leaf_hashes, origin] = leaves_origin;
        UniValue entry = KeyPathObject(HexStr(xonly), origin);
        // Written even when it has no elements. A key that is tied to no leaf, such as one used
        // just as the internal key, therefore shows an empty leaf_hashes array and not a missing
        // field.
        UniValue hashes(UniValue::VARR);
        for (const uint256& leaf_hash : leaf_hashes) hashes.Append(HexStr(leaf_hash));
        entry.AppendField("leaf_hashes", std::move(hashes));
        // The entry is moved, so this has to stay the last use of it in the loop body.
        list.Append(std::move(entry));
    }
    return list;
}

// Gives an empty array for an empty set. decodepsbt relies on this for the global section, where
// the field is always present; the input and output records test for emptiness before they call.
UniValue ProprietaryList(const std::set<PSBTProprietary>& entries)
{
    UniValue list(UniValue::VARR);
    for (const PSBTProprietary& entry : entries) {
        UniValue item(UniValue::VOBJ);
        item.AppendField("identifier", HexStr(entry.identifier));
        item.AppendField("subtype", entry.subtype);
        item.AppendField("key", HexStr(entry.key));
        item.AppendField("value", HexStr(entry.value));
        list.Append(std::move(item));
    }
    return list;
}

// Raw key bytes become the JSON member names. Map keys are unique and hex encoding keeps different
// byte strings different, so no two members can collide. As with ProprietaryList, the empty case
// yields an empty object that the global section prints as it is.
UniValue UnknownMap(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& entries)
{
    UniValue map(UniValue::VOBJ);
    for (const auto& [key, value] : entries) map.AppendField(HexStr(key), HexStr(value));
    return map;
}

// Used for redeem and witness scripts, which are conditions inside an output and not outputs of
// their own, hence no address. The script of a spent output is rendered in InputRecord instead,
// with the address switched on.
UniValue ScriptObject(const CScript& script)
{
    UniValue out(UniValue::VOBJ);
    ScriptToJson(script, out, /*with_hex=*/true, /*with_address=*/false);
    return out;
}

// A template because the four preimage maps are keyed by different hash types. The one thing it
// needs from Hash is that HexStr accepts it.
template <typename Hash>
UniValue PreimageMap(const std::map<Hash, std::vector<unsigned char>>& preimages)
{
    UniValue map(UniValue::VOBJ);
    for (const auto& [hash, preimage] : preimages) map.AppendField(HexStr(hash), HexStr(preimage));
    return map;
}

/** The record of one input, and the output it spends when the record names it. */
UniValue InputRecord(const PSBTInput& input, const CTxIn& txin, std::optional<CTxOut>& spent)
{
    UniValue in(UniValue::VOBJ);
    // Clears whatever the caller passed in, so an empty `spent` on return means that this input
    // carries no UTXO of either kind.
    spent.reset();
    // The two UTXO fields are independent and both are shown when both are present. The short form
    // holds just the amount and script of the spent output.
    if (!input.witness_utxo.IsNull()) {
        UniValue out(UniValue::VOBJ);
        out.AppendField("amount", AmountToUniValue(input.witness_utxo.nValue));
        UniValue script(UniValue::VOBJ);
        // Address output is on here, unlike in ScriptObject, because this script belongs to a real
        // transaction output. The result description lists the address as optional, since some
        // scripts have none.
        ScriptToJson(input.witness_utxo.scriptPubKey, script, /*with_hex=*/true, /*with_address=*/true);
        out.AppendField("scriptPubKey", std::move(script));
        in.AppendField("witness_utxo", std::move(out));
        spent = input.witness_utxo;
    }
    // Runs after the witness_utxo block on purpose: when an input carries both, the output taken
    // from the full previous transaction replaces the short form as `spent`, and the fee is
    // computed from it. The index is the outpoint's n, so for prevout.n = 1 the second output is
    // used.
    if (input.non_witness_utxo) {
        UniValue non_wit(UniValue::VOBJ);
        TxToUniv(*input.non_witness_utxo, /*block_hash=*/uint256(), non_wit, /*with_hex=*/false);
        in.AppendField("non_witness_utxo", std::move(non_wit));
        // The decoder has checked that the previous transaction matches the outpoint.
        spent = input.non_witness_utxo->vout.at(txin.prevout.n);
    }
    // The map is keyed by key ID, but the JSON is keyed by the full public key, which is the first
    // half of the stored pair; the signature is the second half. The key ID itself is not printed.
    if (!input.partial_signatures.empty()) {
        UniValue sigs(UniValue::VOBJ);
        for (const auto& [keyid, pubkey_sig] : input.partial_signatures) {
            sigs.AppendField(HexStr(pubkey_sig.first), HexStr(pubkey_sig.second));
        }
        in.AppendField("partial_signatures", std::move(sigs));
    }
    // The test is for presence and not for a nonzero value, so a stored type of 0 is still
    // reported. Only the low byte is named: 0x183 & 0xff is 0x83, so both would print the same
    // name.
    if (input.sighash) in.AppendField("sighash", SighashName(*input.sighash & 0xff));
    if (!input.redeem_script.empty()) in.AppendField("redeem_script", ScriptObject(input.redeem_script));
    if (!input.witness_script.empty()) in.AppendField("witness_script", ScriptObject(input.witness_script));
    if (!input.bip32_derivs.empty()) in.AppendField("bip32_derivs", KeyPathsArray(input.bip32_derivs));
    // Shown as asm and hex without a script type, because a scriptSig is input data and not an
    // output script. The decode_sighash flag lets the asm show a signature's hash type as text
    // next to the signature.
    if (!input.final_scriptSig.empty()) {
        UniValue script_sig(UniValue::VOBJ);
        script_sig.AppendField("asm", ScriptToAsmText(input.final_scriptSig, /*decode_sighash=*/true));
        script_sig.AppendField("hex", HexStr(input.final_scriptSig));
        in.AppendField("final_scriptSig", std::move(script_sig));
    }
    // Items keep their stack order, which matters because the script consumes them by position. An
    // empty item is kept as an empty string, so the number of items is right too.
    if (!input.final_scriptwitness.stack.empty()) {
        UniValue witness(UniValue::VARR);
        for (const auto& item : input.final_scriptwitness.stack) witness.Append(HexStr(item));
        in.AppendField("final_scriptwitness", std::move(witness));
    }
    // Four separate fields and not one merged map, since the hash function is part of the meaning:
    // the same 20 bytes could be a RIPEMD160 or a HASH160 digest, and the 32-byte pair is just as
    // ambiguous.
    if (!input.ripemd160_preimages.empty()) in.AppendField("ripemd160_preimages", PreimageMap(input.ripemd160_preimages));
    if (!input.sha256_preimages.empty()) in.AppendField("sha256_preimages", PreimageMap(input.sha256_preimages));
    if (!input.hash160_preimages.empty()) in.AppendField("hash160_preimages", PreimageMap(input.hash160_preimages));
    if (!input.hash256_preimages.empty()) in.AppendField("hash256_preimages", PreimageMap(input.hash256_preimages));
    if (!input.taproot_key_path_sig.empty()) in.AppendField("taproot_key_path_sig", HexStr(input.taproot_key_path_sig));
    // The key is the pair of x-only key and leaf hash, because a key may sign for several leaves.
    // One key with signatures for two leaves gives two entries with the same pubkey and different
    // leaf_hash values.
    if (!input.taproot_script_path_sigs.empty()) {
        UniValue sigs(UniValue::VARR);
        for (const auto& [key_leaf, sig] : input.taproot_script_path_sigs) {
            UniValue entry(UniValue::VOBJ);
            entry.AppendField("pubkey", HexStr(key_leaf.first));
            entry.AppendField("leaf_hash", HexStr(key_leaf.second));
            entry.AppendField("sig", HexStr(sig));
            sigs.Append(std::move(entry));
        }
        in.AppendField("taproot_script_path_sigs", std::move(sigs));
    }
    if (!input.taproot_scripts.empty()) {
        UniValue scripts(UniValue::VARR);
        // Keyed by script and leaf version together. One such leaf can be reached with several
        // control blocks, for example when it sits at more than one place in the tree, so they are
        // listed under a single entry.
        for (const auto& [script_ver, control_blocks] : input.taproot_scripts) {
            UniValue entry(UniValue::VOBJ);
            entry.AppendField("script", HexStr(script_ver.first));
            entry.AppendField("leaf_ver", script_ver.second);
            UniValue blocks(UniValue::VARR);
            for (const auto& control_block : control_blocks) blocks.Append(HexStr(control_block));
            entry.AppendField("control_blocks", std::move(blocks));
            scripts.Append(std::move(entry));
        }
        in.AppendField("taproot_scripts", std::move(scripts));
    }
    if (!input.taproot_bip32_derivs.empty()) in.AppendField("taproot_bip32_derivs", TaprootKeyPathsArray(input.taproot_bip32_derivs));
    if (!input.taproot_internal_key.IsNull()) in.AppendField("taproot_internal_key", HexStr(input.taproot_internal_key));
    if (!input.taproot_merkle_root.IsNull()) in.AppendField("taproot_merkle_root", HexStr(input.taproot_merkle_root));
    if (!input.proprietary.empty()) in.AppendField("proprietary", ProprietaryList(input.proprietary));
    if (!input.unknown.empty()) in.AppendField("unknown", UnknownMap(input.unknown));
    return in;
}

// Works like InputRecord but hands nothing back for the fee: an output's value lives in the
// transaction itself, and decodepsbt reads it from there. Any field written here needs an optional
// member in DecodedPsbtOutputsDoc.
UniValue OutputRecord(const PSBTOutput& output)
{
    UniValue out(UniValue::VOBJ);
    if (!output.redeem_script.empty()) out.AppendField("redeem_script", ScriptObject(output.redeem_script));
    if (!output.witness_script.empty()) out.AppendField("witness_script", ScriptObject(output.witness_script));
    if (!output.bip32_derivs.empty()) out.AppendField("bip32_derivs", KeyPathsArray(output.bip32_derivs));
    if (!output.taproot_internal_key.IsNull()) out.AppendField("taproot_internal_key", HexStr(output.taproot_internal_key));
    if (!output.taproot_tree.empty()) {
        UniValue tree(UniValue::VARR);
        // The order of the tuples carries information and must be kept. Depths in depth-first
        // order are enough to rebuild the tree: 1, 2, 2 means one leaf directly below the root
        // and, beside it, a branch holding two leaves.
        for (const auto& [depth, leaf_ver, script] : output.taproot_tree) {
            UniValue elem(UniValue::VOBJ);
            // The braces allow only a conversion that can't lose a value, so the depth and leaf
            // version reach the JSON layer as plain ints and print as numbers.
            elem.AppendField("depth", int{depth});
            elem.AppendField("leaf_ver", int{leaf_ver});
            elem.AppendField("script", HexStr(script));
            tree.Append(std::move(elem));
        }
        out.AppendField("taproot_tree", std::move(tree));
    }
    if (!output.taproot_bip32_derivs.empty()) out.AppendField("taproot_bip32_derivs", TaprootKeyPathsArray(output.taproot_bip32_derivs));
    if (!output.proprietary.empty()) out.AppendField("proprietary", ProprietaryList(output.proprietary));
    if (!output.unknown.empty()) out.AppendField("unknown", UnknownMap(output.unknown));
    return out;
}

/** Adds `amount` to `total` while both stay in the money range; otherwise the fee is unknown. */
void FoldAmount(CAmount amount, CAmount& total, bool& have_all)
{
    // The order of the two tests matters. A huge amount is refused before it is added, so the sum
    // in the second test has two in-range operands and can't overflow. `total` starts at 0 and
    // changes only after both tests pass, so it stays in range: 30 plus 20 gives 50, while an
    // amount of -1 leaves 30 in place and clears the flag.
    if (!MoneyRange(amount) || !MoneyRange(total + amount)) {
        // The flag is only ever cleared, never set back to true, so one bad amount anywhere in the
        // transaction is enough to keep the fee out of the reply.
        have_all = false;
        return;
    }
    total += amount;
}

} // namespace

// Works in passes over one decoded PSBT: attach previous transactions or coins to the inputs,
// compute shared signature data, run the signer on unsigned inputs, fill in outputs, then drop
// what is no longer needed. The order is fixed, as each pass reads what the one before it wrote.
// The provider decides whether the signing pass can really sign. Bad base64 or bad prev_txs raises
// an RPC error, and since the work is on a local copy, nothing is left half changed.
PartiallySignedTransaction UpdatePsbtFromNode(const std::string& psbt_string, const std::any& context,
                                              const HidingSigningProvider& provider, int sighash_type,
                                              const std::optional<std::vector<CTransactionRef>>& prev_txs, bool finalize)
{
    PartiallySignedTransaction psbtx;
    std::string error;
    if (!DecodeBase64Psbt(psbtx, psbt_string, error)) {
        throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed " + error);
    }
    // An index still catching up would miss the latest blocks' transactions; what it holds after
    // the wait is used whatever the wait answered.
    if (g_txindex) g_txindex->BlockUntilSyncedToCurrentChain();
    const node::NodeContext& node = EnsureAnyNodeContext(context);

    // Indexed by txid for the lookup in the input loop. Without prev_txs it stays empty and each
    // lookup misses. A supplied transaction that no input spends is ignored without a message.
    std::map<uint256, CTransactionRef> prev_txs_map;
    if (prev_txs) {
        for (const CTransactionRef& tx : *prev_txs) {
            const uint256 txid = tx->GetHash().ToUint256();
            // emplace reports whether it inserted. A second transaction with the same txid is an
            // error even when it is an identical copy, so each txid stands for one entry.
            if (!prev_txs_map.emplace(txid, tx).second) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Duplicate txids in prev_txs " + txid.GetHex());
            }
        }
    }

    // Collects the outpoints for which no full previous transaction turned up. The sources are
    // tried in the order caller, index, mempool, and the first hit wins; whatever is left over
    // goes to a single coin lookup after the loop.
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
        PSBTInput& input = psbtx.inputs.at(i);
        // A previous transaction that the PSBT already carries is kept and not looked up again,
        // not even among prev_txs.
        if (input.non_witness_utxo) continue;
        const COutPoint& prevout = psbtx.tx->vin[i].prevout;
        const uint256 prev_txid = prevout.hash.ToUint256();
        if (const auto it = prev_txs_map.find(prev_txid); it != prev_txs_map.end()) {
            // Output numbers start at 0: a transaction with two outputs serves n = 0 and n = 1,
            // and n = 2 is refused. The error tells the caller that the supplied transaction can't
            // be the one this input needs.
            if (prevout.n >= it->second->vout.size()) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Previous tx has too few outputs for PSBT input " + prev_txid.GetHex());
            }
            input.non_witness_utxo = it->second;
            continue;
        }
        // The index is optional, so its pointer is tested first. A miss is not an error and falls
        // through to the mempool. FindTx also returns the block hash, which has no use here.
        if (g_txindex) {
            uint256 block_hash;
            CTransactionRef tx;
            if (g_txindex->FindTx(prev_txid, block_hash, tx)) {
                input.non_witness_utxo = std::move(tx);
                continue;
            }
        }
        // A node without a mempool just skips this source. The stricter EnsureMempool comes later
        // and is reached only if some input is still open, so a PSBT whose inputs are resolved by
        // now never gets that far.
        if (node.mempool) {
            if (CTransactionRef tx = node.mempool->get(prev_txid)) {
                input.non_witness_utxo = tx;
                continue;
            }
        }
        // The empty Coin is a placeholder for FindCoins to fill in. Two inputs naming the same
        // outpoint share one entry, because emplace leaves an existing key alone.
        coins.emplace(prevout, Coin{});
    }

    // Skipped when each input has its full previous transaction. Otherwise the mempool and the
    // chain state become requirements, and a node lacking one of them fails here with an RPC error
    // before the lookup.
    if (!coins.empty()) {
        EnsureMempool(node);
        EnsureChainman(node);
        // One call for the whole set, and not one per input, so the node's state is consulted once
        // for all the open outpoints.
        node::FindCoins(node, coins);
        for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
            PSBTInput& input = psbtx.inputs.at(i);
            // This is the same test as in the first loop. Inputs that pass it are exactly those
            // whose outpoint was put into `coins`, so the at() below finds its key.
            if (input.non_witness_utxo) continue;
            const Coin& coin = coins.at(psbtx.tx->vin[i].prevout);
            // A coin holds the spent output but not the transaction around it, so it can only be
            // stored as witness_utxo. That suffices for segwit, where the signature commits to the
            // amount, but not for older script types, which need the full transaction. The
            // provider is consulted because a P2SH output shows that it wraps a witness program
            // only once its redeem script is known. A null coin means nothing was found, and the
            // input stays as it was.
            if (!coin.out.IsNull() && IsWitnessOutputForProvider(provider, coin.out.scriptPubKey)) {
                input.witness_utxo = coin.out;
            }
        }
    }

    // Must come after the UTXO passes, because the hashes shared between inputs cover the spent
    // outputs; a Taproot signature, for instance, commits to the amounts and scripts of all of
    // them. Computing this earlier would work from incomplete data.
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbtx);
    for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
        // Inputs that are already signed are left untouched, so running a command again on its own
        // result does not redo them.
        if (PSBTInputIsSigned(psbtx.inputs.at(i))) continue;
        // Called for its updates as well as for signatures: it also brings scripts and key origins
        // from the provider into the input. With a provider that hides secrets, those updates are
        // what remains. The return value is not examined, so an input that can't be completed does
        // not stop the others.
        SignPsbtInput(provider, psbtx, static_cast<int>(i), &txdata, sighash_type, /*out_sigdata=*/nullptr, finalize);
    }
    // Outputs need no signature, so this adds only what the provider knows about their scripts and
    // keys, which lets a later signer recognize its own outputs.
    for (size_t i = 0; i < psbtx.tx->vout.size(); ++i) UpdatePSBTOutput(provider, psbtx, static_cast<int>(i));
    // Kept for the end, so that the signing and output passes see the previous transactions still
    // attached.
    RemoveUnneededNonWitnessUtxos(psbtx, /*sighash_type=*/1);
    return psbtx;
}

// The four global fields and the two arrays are written for every PSBT, even when empty, which is
// why their descriptions are not optional. Only the fee is conditional. The two large descriptions
// are copied from their statics into the result list.
RPCHelpMan decodepsbt()
{
    return RPCHelpMan{
        "decodepsbt",
        "Return a JSON object representing the serialized, base64-encoded partially signed Vorlane transaction.",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The PSBT base64 string"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::OBJ, "tx", "The decoded network-serialized unsigned transaction.",
                       {{RPCResult::Type::ELLIPSIS, "", "The layout is the same as the output of decoderawtransaction."}}},
                      {RPCResult::Type::ARR, "global_xpubs", "",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "xpub", "The extended public key this path corresponds to"},
                                {RPCResult::Type::STR_HEX, "master_fingerprint", "The fingerprint of the master key"},
                                {RPCResult::Type::STR, "path", "The path"},
                            }},
                       }},
                      {RPCResult::Type::NUM, "psbt_version", "The PSBT version number. Not to be confused with the unsigned transaction version"},
                      {RPCResult::Type::ARR, "proprietary", "The global proprietary map", ProprietaryDoc()},
                      {RPCResult::Type::OBJ_DYNAMIC_KEYS, "unknown", "The unknown global fields",
                       {{RPCResult::Type::STR_HEX, "key", "(key-value pair) An unknown key-value pair"}}},
                      DecodedPsbtInputsDoc(),
                      DecodedPsbtOutputsDoc(),
                      {RPCResult::Type::AMOUNT, "fee", /*optional=*/true, "The transaction fee paid if all UTXOs slots in the PSBT have been filled."},
                  }},
        RPCHelpExamples{FormatCliHelpExample("decodepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            PartiallySignedTransaction psbtx;
            std::string error;
            if (!DecodeBase64Psbt(psbtx, request.params[0].AsString(), error)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed " + error);
            }

            UniValue result(UniValue::VOBJ);
            UniValue tx_univ(UniValue::VOBJ);
            // The PSBT holds a mutable transaction, while TxToUniv works on an immutable one, so a
            // temporary is built. The block hash is null because this transaction is not tied to a
            // block.
            TxToUniv(CTransaction(*psbtx.tx), /*block_hash=*/uint256(), tx_univ, /*with_hex=*/false);
            result.AppendField("tx", std::move(tx_univ));

            UniValue global_xpubs(UniValue::VARR);
            // The map goes from one origin to a set of xpubs and is flattened here. Two xpubs
            // under the same origin give two entries with equal fingerprint and path.
            for (const auto& [origin, xpubs] : psbtx.global_xpubs) {
                for (const CExtPubKey& xpub : xpubs) {
                    // The buffer is sized for the version bytes and the key together. The whole
                    // array is then encoded with its checksum, so the size constant and
                    // EncodeWithVersion have to agree.
                    unsigned char encoded[CExtPubKey::ENCODED_WITH_VERSION_SIZE];
                    xpub.EncodeWithVersion(encoded);
                    UniValue entry(UniValue::VOBJ);
                    entry.AppendField("xpub", EncodeBase58WithChecksum(encoded));
                    entry.AppendField("master_fingerprint", FingerprintText(origin));
                    entry.AppendField("path", PathText(origin));
                    global_xpubs.Append(std::move(entry));
                }
            }
            result.AppendField("global_xpubs", std::move(global_xpubs));
            result.AppendField("psbt_version", static_cast<uint64_t>(psbtx.GetVersionNumber()));
            result.AppendField("proprietary", ProprietaryList(psbtx.proprietary));
            result.AppendField("unknown", UnknownMap(psbtx.unknown));

            CAmount total_in{0};
            CAmount total_out{0};
            // True until proven otherwise: an input without a UTXO, or an amount out of range on
            // either side, clears it. The loops still run to the end, so the records are complete
            // even when the fee can't be given.
            bool have_all_utxos{true};
            UniValue inputs(UniValue::VARR);
            for (size_t i = 0; i < psbtx.inputs.size(); ++i) {
                // Declared inside the loop so that each input starts without a spent output.
                // InputRecord fills it as a side result, which saves choosing between the two UTXO
                // forms a second time.
                std::optional<CTxOut> spent;
                inputs.Append(InputRecord(psbtx.inputs[i], psbtx.tx->vin.at(i), spent));
                if (spent) {
                    FoldAmount(spent->nValue, total_in, have_all_utxos);
                } else {
                    have_all_utxos = false;
                }
            }
            result.AppendField("inputs", std::move(inputs));

            UniValue outputs(UniValue::VARR);
            for (size_t i = 0; i < psbtx.outputs.size(); ++i) {
                outputs.Append(OutputRecord(psbtx.outputs[i]));
                // Output values come from the unsigned transaction, not from the PSBT record, so
                // they are always known. They can still clear the flag if one of them, or their
                // sum, leaves the money range.
                FoldAmount(psbtx.tx->vout.at(i).nValue, total_out, have_all_utxos);
            }
            result.AppendField("outputs", std::move(outputs));
            // Inputs of 50 and 30 against outputs of 60 and 15 give a fee of 80 - 75 = 5. Nothing
            // compares the two totals, so the difference is signed. If the flag was cleared the
            // field is absent and not zero, which lets a caller tell an unknown fee from no fee.
            if (have_all_utxos) result.AppendField("fee", AmountToUniValue(total_in - total_out));
            return result;
        },
    };
}

namespace {

// Turns a decoding failure into the RPC error, with the decoder's reason appended, so callers may
// assume a usable PSBT on return. A parameter that is not a string fails in AsString before that.
PartiallySignedTransaction DecodePsbtArg(const UniValue& text)
{
    PartiallySignedTransaction psbtx;
    std::string error;
    if (!DecodeBase64Psbt(psbtx, text.AsString(), error)) {
        throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed " + error);
    }
    return psbtx;
}

/** A PSBT of `tx` with one empty record per input and output, inputs stripped of signatures. */
PartiallySignedTransaction BlankPsbt(const CMutableTransaction& tx) { return PartiallySignedTransaction(tx); }

// One argument element in two forms: a bare descriptor string, or an object that adds a range.
// utxoupdatepsbt and descriptorprocesspsbt share it, the first with an optional array and the
// second with a required one.
std::vector<RPCArg> DescriptorsArgInner()
{
    return {
        {"", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "An output descriptor"},
        {"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "An object with an output descriptor and extra information",
         {
             {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "An output descriptor"},
             {"range", RPCArg::Type::RANGE, RPCArg::Default{1000}, "Up to what index HD chains should be explored (either end or [begin,end])"},
         }},
    };
}

} // namespace

// Takes the same arguments as other commands that build a raw transaction, through
// CreateTxArgsDoc, so the parameter positions read by the lambda are set there and must stay in
// step with it.
RPCHelpMan createpsbt()
{
    return RPCHelpMan{
        "createpsbt",
        "\nCreates a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator role.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        CreateTxArgsDoc(),
        RPCResult{RPCResult::Type::STR, "", "The resulting raw transaction (base64-encoded string)"},
        RPCHelpExamples{FormatCliHelpExample("createpsbt", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"address\\\":0.01}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Three states are kept apart: true, false and not given. Reading an omitted argument
            // as false would hide from BuildRawTransaction that the caller made no choice.
            std::optional<bool> rbf;
            if (!request.params[3].IsNull()) rbf = request.params[3].AsBool();
            const CMutableTransaction rawtx = BuildRawTransaction(request.params[0], request.params[1], request.params[2], rbf);
            return EncodeBase64PsbtForReply(BlankPsbt(rawtx));
        },
    };
}

// Differs from createpsbt in starting from a finished serialization, which may contain signatures.
// A PSBT's unsigned transaction has to have empty scriptSigs and witnesses, so they are either
// refused or cleared before the PSBT is made.
RPCHelpMan converttopsbt()
{
    return RPCHelpMan{
        "converttopsbt",
        "\nConverts a network serialized transaction to a PSBT. This should be used only with createrawtransaction and "
        "fundrawtransaction\n"
        "createpsbt and walletcreatefundedpsbt should be used for new applications.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex string of a raw transaction"},
            {"permitsigdata", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, any signatures in the input will be discarded and conversion\n"
             "                              will continue. If false, RPC will fail if any signatures are present."},
            IsWitnessArgDoc(),
        },
        RPCResult{RPCResult::Type::STR, "", "The resulting raw transaction (base64-encoded string)"},
        RPCHelpExamples{"\nCreate a transaction\n" +
                        FormatCliHelpExample(
                            "createrawtransaction",
                            "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
                        "\nConvert the transaction to a PSBT\n" +
                        FormatCliHelpExample("converttopsbt", "\"rawtransaction\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const bool permitsigdata = request.params[1].IsNull() ? false : request.params[1].AsBool();
            // Whether iswitness was given matters as much as its value. Omitted, both decodings
            // are tried; true gives try_witness only; false gives try_no_witness only. The choice
            // exists because a transaction with no inputs starts its input count with a 00 byte,
            // which is also the witness marker, so the bytes alone can be ambiguous.
            const bool witness_specified = !request.params[2].IsNull();
            const bool iswitness = witness_specified ? request.params[2].AsBool() : false;
            const bool try_witness = witness_specified ? iswitness : true;
            const bool try_no_witness = witness_specified ? !iswitness : true;
            CMutableTransaction tx;
            // The two flags are passed with the non-witness one first. Both are bools, so swapping
            // them would compile and quietly reverse the meaning of iswitness.
            if (!DecodeHexTransaction(tx, request.params[0].AsString(), try_no_witness, try_witness)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            for (CTxIn& input : tx.vin) {
                // Checks each input in turn and fails on the first one that carries signature
                // data, unless permitsigdata is set. An error part way is harmless, because `tx`
                // is a local copy that is thrown away.
                if ((!input.scriptSig.empty() || !input.scriptWitness.IsNull()) && !permitsigdata) {
                    throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Inputs must not have scriptSigs and scriptWitnesses");
                }
                // Runs for every input that gets this far, so with permitsigdata the signatures
                // are dropped and not carried over into the PSBT.
                input.scriptSig.clear();
                input.scriptWitness.SetNull();
            }
            return EncodeBase64PsbtForReply(BlankPsbt(tx));
        },
    };
}

// For several copies of the same transaction, each holding different signatures or data. Different
// transactions are the business of joinpsbts.
RPCHelpMan combinepsbt()
{
    return RPCHelpMan{
        "combinepsbt",
        "\nCombine multiple partially signed Vorlane transactions into one transaction.\n"
        "Implements the Combiner role.\n",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The base64 strings of partially signed transactions",
             {
                 {"psbt", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "A base64 string of a PSBT"},
             }},
        },
        RPCResult{RPCResult::Type::STR, "", "The base64-encoded partially signed transaction"},
        RPCHelpExamples{FormatCliHelpExample("combinepsbt", R"('["mybase64_1", "mybase64_2", "mybase64_3"]')")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs = request.params[0].AsArray();
            // Only an empty list is refused. A single PSBT is accepted, whereas joinpsbts asks for
            // at least two.
            if (txs.empty()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Parameter 'txs' cannot be empty");
            std::vector<PartiallySignedTransaction> psbtxs;
            // The whole list is decoded before merging starts, so one malformed entry fails the
            // request whatever its position.
            for (const UniValue& text : txs.Values()) psbtxs.push_back(DecodePsbtArg(text));
            PartiallySignedTransaction merged;
            // A false result is reported as PSBTs for different transactions: the unsigned
            // transaction must be the same in each of them, since a signature made for one would
            // mean nothing in another.
            if (!CombinePsbts(merged, psbtxs)) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "PSBTs not compatible (different transactions)");
            }
            return EncodeBase64PsbtForReply(merged);
        },
    };
}

// Covers two roles in one call: filling in the final scripts, and extracting the network
// transaction when nothing is missing.
RPCHelpMan finalizepsbt()
{
    return RPCHelpMan{
        "finalizepsbt",
        "\nFinalize the inputs of a PSBT. If the transaction is fully signed, it will produce a\n"
        "network serialized transaction which can be broadcast with sendrawtransaction. Otherwise a PSBT will be\n"
        "created which has the final_scriptSig and final_scriptwitness fields filled for inputs that are complete.\n"
        "Implements the Finalizer and Extractor roles.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
            {"extract", RPCArg::Type::BOOL, RPCArg::Default{true},
             "If true and the transaction is complete,\n"
             "                             extract and return the complete transaction in normal network serialization instead of the PSBT."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "psbt", /*optional=*/true, "The base64-encoded partially signed transaction if not extracted"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if extracted"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("finalizepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            PartiallySignedTransaction psbtx = DecodePsbtArg(request.params[0]);
            // Defaults to true when omitted, so a caller has to pass false explicitly to get a
            // completed PSBT back in PSBT form.
            const bool extract = request.params[1].IsNull() || request.params[1].AsBool();
            CMutableTransaction mtx;
            // Works on `psbtx` in place, so the PSBT returned in the incomplete case includes the
            // inputs that could be finalized. `mtx` is meaningful only when the result is true.
            const bool complete = FinalizeAndExtractPSBT(psbtx, mtx);
            UniValue result(UniValue::VOBJ);
            // Exactly one of hex and psbt is written: hex only if the transaction is complete and
            // extraction is wanted. A complete PSBT with extract=false therefore returns psbt
            // together with complete=true.
            if (complete && extract) {
                result.AppendField("hex", EncodeHexTransaction(CTransaction(mtx)));
            } else {
                result.AppendField("psbt", EncodeBase64PsbtForReply(psbtx));
            }
            result.AppendField("complete", complete);
            return result;
        },
    };
}

// Builds the result twice: first merged in argument order, where duplicates are caught and global
// data is united, then copied in a random order. Because of the shuffle, repeating a request can
// give a different transaction.
RPCHelpMan joinpsbts()
{
    return RPCHelpMan{
        "joinpsbts",
        "\nJoins multiple distinct PSBTs with different inputs and outputs into one PSBT with inputs and outputs from all of the PSBTs\n"
        "No input in any of the PSBTs can be in more than one of the PSBTs.\n",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The base64 strings of partially signed transactions",
             {
                 {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
             }},
        },
        RPCResult{RPCResult::Type::STR, "", "The base64-encoded partially signed transaction"},
        RPCHelpExamples{FormatCliHelpExample("joinpsbts", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs = request.params[0].AsArray();
            if (txs.size() <= 1) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "At least two PSBTs are required to join PSBTs.");

            std::vector<PartiallySignedTransaction> psbtxs;
            // Starting values for a maximum and a minimum. 0xffffffff is the largest uint32_t, so
            // any real lock time replaces it or equals it, and the version never ends up below 1.
            // Versions 1 and 2 with lock times 500 and 300 give version 2 and lock time 300.
            uint32_t best_version{1};
            uint32_t best_locktime{0xffffffff};
            for (const UniValue& text : txs.Values()) {
                psbtxs.push_back(DecodePsbtArg(text));
                // Refers into the element just added. It is used only within this iteration, since
                // the next push_back may move the vector's storage.
                const CMutableTransaction& tx = *psbtxs.back().tx;
                best_version = std::max(best_version, tx.version);
                best_locktime = std::min(best_locktime, tx.nLockTime);
            }

            PartiallySignedTransaction merged;
            merged.tx = CMutableTransaction();
            // Both values depend on all the PSBTs, so they can be set only after the loop above
            // has seen the last one.
            merged.tx->version = best_version;
            merged.tx->nLockTime = best_locktime;
            for (PartiallySignedTransaction& psbt : psbtxs) {
                for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
                    // AppendInput refuses an input that is already there, which would spend the
                    // same coin twice. The check runs against everything merged so far, so the
                    // error shows up at the second appearance and names that outpoint.
                    if (!merged.AppendInput(psbt.tx->vin[i], psbt.inputs[i])) {
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                                 tinyformat::format("Input %s:%d exists in multiple PSBTs",
                                                                    psbt.tx->vin[i].prevout.hash.ToString(), psbt.tx->vin[i].prevout.n));
                    }
                }
                for (size_t i = 0; i < psbt.tx->vout.size(); ++i) merged.AppendOutput(psbt.tx->vout[i], psbt.outputs[i]);
                // Sets of xpubs with the same origin are united, and an xpub present in several
                // PSBTs is kept once.
                for (auto& [origin, xpubs] : psbt.global_xpubs) merged.global_xpubs[origin].insert(xpubs.begin(), xpubs.end());
                // A range insert into a map does not overwrite: if two PSBTs carry the same
                // unknown key, the value from the earlier one in the list stays.
                merged.unknown.insert(psbt.unknown.begin(), psbt.unknown.end());
            }

            // Index lists are shuffled instead of the data, because a transaction input and its
            // PSBT record sit in two vectors that have to move together. After iota a list of
            // three reads 0, 1, 2; shuffled to 2, 0, 1, the new input 0 is the merged input 2 with
            // its own record. Inputs and outputs get separate lists, as their counts differ and
            // their orders should not be linked.
            std::vector<size_t> input_order(merged.inputs.size());
            std::iota(input_order.begin(), input_order.end(), size_t{0});
            std::vector<size_t> output_order(merged.outputs.size());
            std::iota(output_order.begin(), output_order.end(), size_t{0});
            // Shuffled, so the joined transaction does not show which inputs paid which outputs.
            std::shuffle(input_order.begin(), input_order.end(), FastRandomContext{});
            std::shuffle(output_order.begin(), output_order.end(), FastRandomContext{});

            // A fresh PSBT needs its version and lock time copied by hand, as appending inputs and
            // outputs does not supply them.
            PartiallySignedTransaction shuffled;
            shuffled.tx = CMutableTransaction();
            shuffled.tx->version = merged.tx->version;
            shuffled.tx->nLockTime = merged.tx->nLockTime;
            // The merged transaction holds each input once, so none is refused as present.
            for (const size_t i : input_order) (void)shuffled.AppendInput(merged.tx->vin[i], merged.inputs[i]);
            for (const size_t i : output_order) shuffled.AppendOutput(merged.tx->vout[i], merged.outputs[i]);
            // These are global entries without an input or output index, so the shuffle does not
            // concern them. `merged` is not read after these moves.
            shuffled.unknown = std::move(merged.unknown);
            shuffled.global_xpubs = std::move(merged.global_xpubs);
            return EncodeBase64PsbtForReply(shuffled);
        },
    };
}

// The updating half of descriptorprocesspsbt: the same UpdatePsbtFromNode call, but with private
// keys kept out and finalizing off. The reply is the PSBT alone, without a completeness flag.
RPCHelpMan utxoupdatepsbt()
{
    return RPCHelpMan{
        "utxoupdatepsbt",
        "\nUpdates all segwit inputs and outputs in a PSBT with data from output descriptors, provided dependant transactions, the UTXO set, txindex, or the mempool.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
            {"descriptors", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE, "An array of either strings or objects", DescriptorsArgInner()},
            {"prevtxs", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE, "An array of dependant serialized transactions as hex",
             {
                 {"", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A serialized previous transaction in hex"},
             }},
        },
        RPCResult{RPCResult::Type::STR, "", "The base64-encoded partially signed transaction with inputs updated"},
        RPCHelpExamples{FormatCliHelpExample("utxoupdatepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Without descriptors the provider stays empty. The command still attaches previous
            // transactions and coins, but a witness program wrapped in P2SH can't be recognized
            // from a coin then, since its redeem script is unknown.
            FlatSigningProvider provider;
            if (!request.params[1].IsNull()) {
                for (const UniValue& descriptor : request.params[1].AsArray().Values()) {
                    // All descriptors expand into the one provider, so an input may match any of
                    // them. Private keys are not expanded here, a second barrier besides the
                    // hiding wrapper below.
                    ExpandDescriptorScanObject(descriptor, provider, /*expand_priv=*/false);
                }
            }
            std::optional<std::vector<CTransactionRef>> prev_txs;
            if (!request.params[2].IsNull()) prev_txs = ParseHexTransactionArray(request.params[2]);
            // Never signs: secrets are hidden, key origins are what an updater adds.
            const HidingSigningProvider hiding(&provider, /*hide_secrets=*/true, /*hide_origins=*/false);
            const PartiallySignedTransaction psbtx =
                UpdatePsbtFromNode(request.params[0].AsString(), request.context, hiding, /*sighash_type=*/1, prev_txs, /*finalize=*/false);
            return EncodeBase64PsbtForReply(psbtx);
        },
    };
}

// Parameter 2 takes either an options object or, in the older form, a sighash string followed by
// positional bip32derivs and finalize. prevtxs can be given only through the object. The
// descriptors may contain private keys, and these are what the signing uses.
RPCHelpMan descriptorprocesspsbt()
{
    return RPCHelpMan{
        "descriptorprocesspsbt",
        "\nUpdate all segwit inputs in a PSBT with information from output descriptors, the UTXO set or the mempool. \n"
        "Then, sign the inputs we are able to with information from the output descriptors. ",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction base64 string"},
            {"descriptors", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "An array of either strings or objects", DescriptorsArgInner()},
            {"options|sighashtype", {RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Type::STR}, RPCArg::Presence::OMITTABLE, "",
             {
                 {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultText{"DEFAULT for Taproot, ALL otherwise"},
                  std::string{"The signature hash type to sign with if not specified by the PSBT. Must be one of\n"} +
                      SIGHASH_TYPE_NAMES_HELP,
                  RPCArgDisplayOptions{.also_positional = true}},
                 {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "Include BIP 32 derivation paths for public keys if we know them",
                  RPCArgDisplayOptions{.also_positional = true}},
                 {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible",
                  RPCArgDisplayOptions{.also_positional = true}},
                 {"prevtxs", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE, "An array of dependant serialized transactions as hex",
                  {
                      {"", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A serialized previous transaction in hex"},
                  }},
             }},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "Include BIP 32 derivation paths for public keys if we know them",
             RPCArgDisplayOptions{.oneline_description = "for backwards compatibility", .hidden_in_help = true}},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible",
             RPCArgDisplayOptions{.oneline_description = "for backwards compatibility", .hidden_in_help = true}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "psbt", "The base64-encoded partially signed transaction"},
                      {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("descriptorprocesspsbt", "\"psbt\" \"[\\\"descriptor1\\\", \\\"descriptor2\\\"]\"") +
                        FormatCliHelpExample("descriptorprocesspsbt", "\"psbt\" \"[{\\\"desc\\\":\\\"mydescriptor\\\", \\\"range\\\":21}]\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            FlatSigningProvider provider;
            for (const UniValue& descriptor : request.params[1].AsArray().Values()) {
                ExpandDescriptorScanObject(descriptor, provider, /*expand_priv=*/true);
            }

            // These defaults hold for whatever the caller leaves out in either form, and must
            // match the defaults in the argument descriptions above.
            int sighash_type{0};
            bool bip32derivs{true};
            bool finalize{true};
            std::optional<std::vector<CTransactionRef>> prev_txs;
            const UniValue& options = request.params[2];
            // A string or a missing value selects the positional form, so anything else is treated
            // as the options object and its keys are type-checked before they are read. An entry
            // given as null passes the check and leaves its default in place.
            if (!options.IsNull() && !options.IsStr()) {
                CheckObjectKeys(options,
                                {{"bip32derivs", {.type = UniValue::VBOOL}},
                                 {"finalize", {.type = UniValue::VBOOL}},
                                 {"prevtxs", {.type = UniValue::VARR}},
                                 {"sighashtype", {.type = UniValue::VSTR}}},
                                /*allow_null=*/true, /*strict=*/true);
                if (!options["bip32derivs"].IsNull()) bip32derivs = options["bip32derivs"].AsBool();
                if (!options["finalize"].IsNull()) finalize = options["finalize"].AsBool();
                if (!options["prevtxs"].IsNull()) prev_txs = ParseHexTransactionArray(options["prevtxs"]);
                if (!options["sighashtype"].IsNull()) sighash_type = ParseSighashArg(options["sighashtype"]);
                // The options object replaces the positional flags; both at once is ambiguous.
                if (request.params.size() > 3) throw std::runtime_error(self.FormatHelpText());
            } else {
                // Reached with a string or with null, so ParseSighashArg also has to supply the
                // default type for an omitted argument.
                sighash_type = ParseSighashArg(options);
                if (!request.params[3].IsNull()) bip32derivs = request.params[3].AsBool();
                if (!request.params[4].IsNull()) finalize = request.params[4].AsBool();
            }

            // The wrapper keeps a pointer to `provider`, so the provider has to outlive it.
            // Secrets stay visible because this command signs; the key origins are hidden exactly
            // when bip32derivs is false, which keeps derivation paths out of the returned PSBT.
            const HidingSigningProvider hiding(&provider, /*hide_secrets=*/false, /*hide_origins=*/!bip32derivs);
            const PartiallySignedTransaction psbtx =
                UpdatePsbtFromNode(request.params[0].AsString(), request.context, hiding, sighash_type, prev_txs, finalize);

            // One unsigned input makes this false for good. A PSBT with no inputs leaves it true.
            bool complete{true};
            for (const PSBTInput& input : psbtx.inputs) complete &= PSBTInputIsSigned(input);

            UniValue result(UniValue::VOBJ);
            result.AppendField("psbt", EncodeBase64PsbtForReply(psbtx));
            result.AppendField("complete", complete);
            if (complete) {
                CMutableTransaction mtx;
                // Finalizing changes the PSBT it is given, while `psbtx` is const and is the
                // version already encoded into the reply, so a copy is used. If extraction failed
                // although each input counts as signed, CHECK_NONFATAL would raise an internal
                // error for this request without stopping the node. The macro evaluates its
                // argument in every build, so the call inside it does run.
                PartiallySignedTransaction psbtx_copy = psbtx;
                CHECK_NONFATAL(FinalizeAndExtractPSBT(psbtx_copy, mtx));
                result.AppendField("hex", EncodeHexTransaction(CTransaction(mtx)));
            }
            return result;
        },
    };
}

// Read-only: node::AnalyzePSBT does the work and the lambda turns its result into JSON. No node
// context is fetched, so the report rests on what the PSBT itself contains.
RPCHelpMan analyzepsbt()
{
    return RPCHelpMan{
        "analyzepsbt",
        "\nAnalyzes and provides information about the current status of a PSBT and its inputs\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "inputs", /*optional=*/true, "",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::BOOL, "has_utxo", "Whether a UTXO is provided"},
                                {RPCResult::Type::BOOL, "is_final", "Whether the input is finalized"},
                                {RPCResult::Type::OBJ, "missing", /*optional=*/true, "Things that are missing that are required to complete this input",
                                 {
                                     {RPCResult::Type::ARR, "pubkeys", /*optional=*/true, "",
                                      {{RPCResult::Type::STR_HEX, "keyid",
                                        "Public key ID, hash160 of the public key, of a public key whose BIP 32 derivation path is missing"}}},
                                     {RPCResult::Type::ARR, "signatures", /*optional=*/true, "",
                                      {{RPCResult::Type::STR_HEX, "keyid",
                                        "Public key ID, hash160 of the public key, of a public key whose signature is missing"}}},
                                     {RPCResult::Type::STR_HEX, "redeemscript", /*optional=*/true, "Hash160 of the redeem script that is missing"},
                                     {RPCResult::Type::STR_HEX, "witnessscript", /*optional=*/true, "SHA256 of the witness script that is missing"},
                                 }},
                                {RPCResult::Type::STR, "next", /*optional=*/true, "Role of the next person that this input needs to go to"},
                            }},
                       }},
                      {RPCResult::Type::NUM, "estimated_vsize", /*optional=*/true, "Estimated vsize of the final signed transaction"},
                      {RPCResult::Type::AMOUNT, "estimated_feerate", /*optional=*/true,
                       "Estimated feerate of the final signed transaction in COIN/kvB. Shown only if all UTXO slots in the PSBT have been filled"},
                      {RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
                       "The transaction fee paid. Shown only if all UTXO slots in the PSBT have been filled"},
                      {RPCResult::Type::STR, "next", "Role of the next person that this psbt needs to go to"},
                      {RPCResult::Type::STR, "error", /*optional=*/true, "Error message (if there is one)"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("analyzepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::PSBTAnalysis analysis = node::AnalyzePSBT(DecodePsbtArg(request.params[0]));

            UniValue result(UniValue::VOBJ);
            UniValue inputs(UniValue::VARR);
            for (const node::PSBTInputAnalysis& input : analysis.inputs) {
                UniValue input_univ(UniValue::VOBJ);
                // Filled bit by bit below and attached only if something was added, so an input
                // that lacks nothing has no "missing" member at all.
                UniValue missing(UniValue::VOBJ);
                input_univ.AppendField("has_utxo", input.has_utxo);
                input_univ.AppendField("is_final", input.is_final);
                input_univ.AppendField("next", PSBTRoleName(input.next));
                if (!input.missing_pubkeys.empty()) {
                    UniValue keys(UniValue::VARR);
                    for (const CKeyID& id : input.missing_pubkeys) keys.Append(HexStr(id));
                    missing.AppendField("pubkeys", std::move(keys));
                }
                // A null hash means that no such script is missing. What gets printed is the hash
                // of the script, as the script itself is precisely what the PSBT does not have.
                if (!input.missing_redeem_script.IsNull()) missing.AppendField("redeemscript", HexStr(input.missing_redeem_script));
                if (!input.missing_witness_script.IsNull()) missing.AppendField("witnessscript", HexStr(input.missing_witness_script));
                if (!input.missing_signatures.empty()) {
                    UniValue sigs(UniValue::VARR);
                    for (const CKeyID& id : input.missing_signatures) sigs.Append(HexStr(id));
                    missing.AppendField("signatures", std::move(sigs));
                }
                // Has to come after the last of the four additions, because the object is moved
                // into the input's entry here.
                if (!missing.Keys().empty()) input_univ.AppendField("missing", std::move(missing));
                inputs.Append(std::move(input_univ));
            }
            // A PSBT without inputs, or an analysis that produced no input entries, leaves the
            // field out instead of writing an empty array.
            if (!inputs.empty()) result.AppendField("inputs", std::move(inputs));
            // The size, fee rate and fee are optional values, each tested on its own, so one that
            // couldn't be worked out is left out and not shown as 0. The fee rate is converted to
            // an amount per 1000 vbytes: a fee of 500 for 250 vbytes reads as 2000.
            if (analysis.estimated_vsize) result.AppendField("estimated_vsize", static_cast<uint64_t>(*analysis.estimated_vsize));
            if (analysis.estimated_feerate) result.AppendField("estimated_feerate", AmountToUniValue(analysis.estimated_feerate->GetFeePerK()));
            if (analysis.fee) result.AppendField("fee", AmountToUniValue(*analysis.fee));
            result.AppendField("next", PSBTRoleName(analysis.next));
            // An error does not replace the report. It is added next to the other fields, and
            // "next" is written either way.
            if (!analysis.error.empty()) result.AppendField("error", analysis.error);
            return result;
        },
    };
}

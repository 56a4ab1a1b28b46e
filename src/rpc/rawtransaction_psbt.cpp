// decodepsbt with its input and output records, and UpdatePsbtFromNode, which completes a PSBT
// from what the node knows.

#include <rpc/rawtransaction.h>

#include <coins/coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <node/context.h>
#include <psbt.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <txmempool.h>
#include <util/base58.h>
#include <util/bip32.h>
#include <util/hex.h>
#include <util/sync.h>
#include <validation.h>

#include <map>
#include <span>

namespace {

const std::string TYPE_LIST_PREFIX{"The type (one of: "};

std::string TypeListDoc() { return TYPE_LIST_PREFIX + ListOutputTypeNames() + ")"; }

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

std::vector<RPCResult> ScriptDoc(const std::string& what)
{
    return {
        {RPCResult::Type::STR, "asm", "Disassembly of the " + what + " script"},
        {RPCResult::Type::STR_HEX, "hex", "The raw " + what + " script bytes, hex-encoded"},
        {RPCResult::Type::STR, "type", TypeListDoc()},
    };
}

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

RPCResult PreimagesDoc(const std::string& key)
{
    return {RPCResult::Type::OBJ_DYNAMIC_KEYS, key, /*optional=*/true, "",
            {{RPCResult::Type::STR, "hash", "The hash and preimage that corresponds to it."}}};
}

/** The description of decodepsbt's "inputs"; built once, it holds most of the command's help. */
const RPCResult& DecodedPsbtInputsDoc()
{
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

std::string FingerprintText(const KeyOriginInfo& origin) { return HexStr(origin.fingerprint); }

std::string PathText(const KeyOriginInfo& origin) { return HDKeypathToStringWithRoot(origin.path, /*apostrophe=*/false); }

UniValue KeyPathObject(const std::string& pubkey_hex, const KeyOriginInfo& origin)
{
    UniValue entry(UniValue::VOBJ);
    entry.AppendField("pubkey", pubkey_hex);
    entry.AppendField("master_fingerprint", FingerprintText(origin));
    entry.AppendField("path", PathText(origin));
    return entry;
}

UniValue KeyPathsArray(const std::map<CPubKey, KeyOriginInfo>& derivs)
{
    UniValue list(UniValue::VARR);
    for (const auto& [pubkey, origin] : derivs) list.Append(KeyPathObject(HexStr(pubkey), origin));
    return list;
}

UniValue TaprootKeyPathsArray(const TaprootKeyOrigins& derivs)
{
    UniValue list(UniValue::VARR);
    for (const auto& [xonly, leaves_origin] : derivs) {
        const auto& [leaf_hashes, origin] = leaves_origin;
        UniValue entry = KeyPathObject(HexStr(xonly), origin);
        UniValue hashes(UniValue::VARR);
        for (const uint256& leaf_hash : leaf_hashes) hashes.Append(HexStr(leaf_hash));
        entry.AppendField("leaf_hashes", std::move(hashes));
        list.Append(std::move(entry));
    }
    return list;
}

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

UniValue UnknownMap(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& entries)
{
    UniValue map(UniValue::VOBJ);
    for (const auto& [key, value] : entries) map.AppendField(HexStr(key), HexStr(value));
    return map;
}

UniValue ScriptObject(const CScript& script)
{
    UniValue out(UniValue::VOBJ);
    ScriptToJson(script, out, /*with_hex=*/true, /*with_address=*/false);
    return out;
}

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
    spent.reset();
    if (!input.witness_utxo.IsNull()) {
        UniValue out(UniValue::VOBJ);
        out.AppendField("amount", AmountToUniValue(input.witness_utxo.nValue));
        UniValue script(UniValue::VOBJ);
        ScriptToJson(input.witness_utxo.scriptPubKey, script, /*with_hex=*/true, /*with_address=*/true);
        out.AppendField("scriptPubKey", std::move(script));
        in.AppendField("witness_utxo", std::move(out));
        spent = input.witness_utxo;
    }
    if (input.non_witness_utxo) {
        UniValue non_wit(UniValue::VOBJ);
        TxToUniv(*input.non_witness_utxo, /*block_hash=*/uint256(), non_wit, /*with_hex=*/false);
        in.AppendField("non_witness_utxo", std::move(non_wit));
        // The decoder has checked that the previous transaction matches the outpoint.
        spent = input.non_witness_utxo->vout.at(txin.prevout.n);
    }
    if (!input.partial_signatures.empty()) {
        UniValue sigs(UniValue::VOBJ);
        for (const auto& [keyid, pubkey_sig] : input.partial_signatures) {
            sigs.AppendField(HexStr(pubkey_sig.first), HexStr(pubkey_sig.second));
        }
        in.AppendField("partial_signatures", std::move(sigs));
    }
    if (input.sighash) in.AppendField("sighash", SighashName(*input.sighash & 0xff));
    if (!input.redeem_script.empty()) in.AppendField("redeem_script", ScriptObject(input.redeem_script));
    if (!input.witness_script.empty()) in.AppendField("witness_script", ScriptObject(input.witness_script));
    if (!input.bip32_derivs.empty()) in.AppendField("bip32_derivs", KeyPathsArray(input.bip32_derivs));
    if (!input.final_scriptSig.empty()) {
        UniValue script_sig(UniValue::VOBJ);
        script_sig.AppendField("asm", ScriptToAsmText(input.final_scriptSig, /*decode_sighash=*/true));
        script_sig.AppendField("hex", HexStr(input.final_scriptSig));
        in.AppendField("final_scriptSig", std::move(script_sig));
    }
    if (!input.final_scriptwitness.stack.empty()) {
        UniValue witness(UniValue::VARR);
        for (const auto& item : input.final_scriptwitness.stack) witness.Append(HexStr(item));
        in.AppendField("final_scriptwitness", std::move(witness));
    }
    if (!input.ripemd160_preimages.empty()) in.AppendField("ripemd160_preimages", PreimageMap(input.ripemd160_preimages));
    if (!input.sha256_preimages.empty()) in.AppendField("sha256_preimages", PreimageMap(input.sha256_preimages));
    if (!input.hash160_preimages.empty()) in.AppendField("hash160_preimages", PreimageMap(input.hash160_preimages));
    if (!input.hash256_preimages.empty()) in.AppendField("hash256_preimages", PreimageMap(input.hash256_preimages));
    if (!input.taproot_key_path_sig.empty()) in.AppendField("taproot_key_path_sig", HexStr(input.taproot_key_path_sig));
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

UniValue OutputRecord(const PSBTOutput& output)
{
    UniValue out(UniValue::VOBJ);
    if (!output.redeem_script.empty()) out.AppendField("redeem_script", ScriptObject(output.redeem_script));
    if (!output.witness_script.empty()) out.AppendField("witness_script", ScriptObject(output.witness_script));
    if (!output.bip32_derivs.empty()) out.AppendField("bip32_derivs", KeyPathsArray(output.bip32_derivs));
    if (!output.taproot_internal_key.IsNull()) out.AppendField("taproot_internal_key", HexStr(output.taproot_internal_key));
    if (!output.taproot_tree.empty()) {
        UniValue tree(UniValue::VARR);
        for (const auto& [depth, leaf_ver, script] : output.taproot_tree) {
            UniValue elem(UniValue::VOBJ);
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
    if (!MoneyRange(amount) || !MoneyRange(total + amount)) {
        have_all = false;
        return;
    }
    total += amount;
}

/** Fills every entry of `coins` from the pool and the active coin set, or empties it. */
void FindCoins(const node::NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    CTxMemPool& mempool = EnsureMempool(node);
    ChainstateManager& chainman = EnsureChainman(node);
    LOCK2(cs_main, mempool.cs);
    CCoinsViewCache& chain_view = chainman.ActiveChainstate().CoinsTip();
    CCoinsViewMemPool mempool_view(&chain_view, mempool);
    for (auto& [outpoint, coin] : coins) {
        if (auto found = mempool_view.GetCoin(outpoint)) {
            coin = std::move(*found);
        } else {
            coin.Clear();
        }
    }
}

} // namespace

PartiallySignedTransaction UpdatePsbtFromNode(const std::string& psbt_string, const std::any& context,
                                              const HidingSigningProvider& provider, int sighash_type,
                                              const std::optional<std::vector<CTransactionRef>>& prev_txs, bool finalize)
{
    PartiallySignedTransaction psbtx;
    std::string error;
    if (!DecodeBase64Psbt(psbtx, psbt_string, error)) {
        throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed " + error);
    }
    // No transaction index in this build: previous transactions come from the caller and the pool.
    const node::NodeContext& node = EnsureAnyNodeContext(context);

    std::map<uint256, CTransactionRef> prev_txs_map;
    if (prev_txs) {
        for (const CTransactionRef& tx : *prev_txs) {
            const uint256 txid = tx->GetHash().ToUint256();
            if (!prev_txs_map.emplace(txid, tx).second) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Duplicate txids in prev_txs " + txid.GetHex());
            }
        }
    }

    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
        PSBTInput& input = psbtx.inputs.at(i);
        if (input.non_witness_utxo) continue;
        const COutPoint& prevout = psbtx.tx->vin[i].prevout;
        const uint256 prev_txid = prevout.hash.ToUint256();
        if (const auto it = prev_txs_map.find(prev_txid); it != prev_txs_map.end()) {
            if (prevout.n >= it->second->vout.size()) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Previous tx has too few outputs for PSBT input " + prev_txid.GetHex());
            }
            input.non_witness_utxo = it->second;
            continue;
        }
        if (node.mempool) {
            if (CTransactionRef tx = node.mempool->get(prev_txid)) {
                input.non_witness_utxo = tx;
                continue;
            }
        }
        coins.emplace(prevout, Coin{});
    }

    if (!coins.empty()) {
        FindCoins(node, coins);
        for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
            PSBTInput& input = psbtx.inputs.at(i);
            if (input.non_witness_utxo) continue;
            const Coin& coin = coins.at(psbtx.tx->vin[i].prevout);
            if (!coin.out.IsNull() && IsWitnessOutputForProvider(provider, coin.out.scriptPubKey)) {
                input.witness_utxo = coin.out;
            }
        }
    }

    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbtx);
    for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
        if (PSBTInputIsSigned(psbtx.inputs.at(i))) continue;
        SignPsbtInput(provider, psbtx, static_cast<int>(i), &txdata, sighash_type, /*out_sigdata=*/nullptr, finalize);
    }
    for (size_t i = 0; i < psbtx.tx->vout.size(); ++i) UpdatePSBTOutput(provider, psbtx, static_cast<int>(i));
    RemoveUnneededNonWitnessUtxos(psbtx, /*sighash_type=*/1);
    return psbtx;
}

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
            TxToUniv(CTransaction(*psbtx.tx), /*block_hash=*/uint256(), tx_univ, /*with_hex=*/false);
            result.AppendField("tx", std::move(tx_univ));

            UniValue global_xpubs(UniValue::VARR);
            for (const auto& [origin, xpubs] : psbtx.global_xpubs) {
                for (const CExtPubKey& xpub : xpubs) {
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
            bool have_all_utxos{true};
            UniValue inputs(UniValue::VARR);
            for (size_t i = 0; i < psbtx.inputs.size(); ++i) {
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
                FoldAmount(psbtx.tx->vout.at(i).nValue, total_out, have_all_utxos);
            }
            result.AppendField("outputs", std::move(outputs));
            if (have_all_utxos) result.AppendField("fee", AmountToUniValue(total_in - total_out));
            return result;
        },
    };
}

// getaddressinfo: what the selected wallet knows about one address. The reply starts from the
// address's canonical text and script, adds ownership and solvability, the descriptors behind
// it, the shape of its script with the keys and scripts the wallet knows behind a wrapped script
// (followed recursively through "embedded"), whether it counts as change, its key's metadata,
// its label and the wallet transactions that paid to it. Nothing is written; the wallet lock is
// held while the reply is built.

#include <crypto/ripemd160.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/key_io.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/bip32.h>
#include <util/hex.h>
#include <wallet/receive.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>

#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace wallet {
namespace {

// Declared ahead of the visitor because the two call each other: the visitor passes a script it
// has found to this function, which visits the destination inside that script with a new visitor
// over the same provider.
void DescribeRedeemScript(const SigningProvider* provider, const CScript& script, UniValue& obj);

/** The wallet-known fields of a destination: the key behind a key hash, or the description of
 *  the script behind a script hash. A null provider knows nothing. */
class WalletDestinationDetailVisitor
{
public:
    // The provider is borrowed, not owned, and has to outlive the visitor.
    // DescribeWalletDestination meets this by keeping the owning unique_ptr in scope until its
    // visit has returned.
    explicit WalletDestinationDetailVisitor(const SigningProvider* provider) : m_provider{provider} {}

    // These kinds gain no wallet fields, even if the wallet holds a matching key; the empty object
    // merges into the reply without changing it. std::visit must be able to call the visitor with
    // each alternative of CTxDestination, so a new destination type needs an overload here before
    // this compiles.
    UniValue operator()(const CNoDestination&) const { return UniValue::VOBJ; }
    UniValue operator()(const PubKeyDestination&) const { return UniValue::VOBJ; }
    UniValue operator()(const WitnessV1Taproot&) const { return UniValue::VOBJ; }
    UniValue operator()(const PayToAnchor&) const { return UniValue::VOBJ; }
    UniValue operator()(const WitnessUnknown&) const { return UniValue::VOBJ; }
    UniValue operator()(const ModernSigDestination&) const { return UniValue::VOBJ; }

    UniValue operator()(const PKHash& pkhash) const
    {
        UniValue obj{UniValue::VOBJ};
        CPubKey pubkey;
        // No provider and an unknown key end the same way: the object stays empty and the reply
        // lacks "pubkey", with no error raised.
        if (m_provider && m_provider->GetPubKey(KeyIdOfPKHash(pkhash), pubkey)) {
            obj.AppendField("pubkey", HexStr(pubkey));
            // A key hash does not tell whether it was made from the 33-byte or the 65-byte form of
            // the key, so the form is reported once the key itself is known. The witness overload
            // below leaves this field out.
            obj.AppendField("iscompressed", pubkey.IsCompressed());
        }
        return obj;
    }

    UniValue operator()(const WitnessV0KeyHash& id) const
    {
        UniValue obj{UniValue::VOBJ};
        CPubKey pubkey;
        // A version 0 witness key hash is the same 20-byte hash of the public key that a P2PKH
        // address holds, so the same key lookup serves both.
        if (m_provider && m_provider->GetPubKey(KeyIdOfWitnessKeyHash(id), pubkey)) {
            obj.AppendField("pubkey", HexStr(pubkey));
        }
        return obj;
    }

    UniValue operator()(const ScriptHash& scripthash) const
    {
        UniValue obj{UniValue::VOBJ};
        CScript subscript;
        // The hash in a P2SH address is already the ID that scripts are looked up by, so it is
        // converted without hashing again, unlike the 32-byte program below. If the script is not
        // known, "script", "hex" and "embedded" are all absent.
        if (m_provider && m_provider->GetCScript(ScriptIdOfScriptHash(scripthash), subscript)) {
            DescribeRedeemScript(m_provider, subscript, obj);
        }
        return obj;
    }

    UniValue operator()(const WitnessV0ScriptHash& id) const
    {
        UniValue obj{UniValue::VOBJ};
        // A witness script is stored under the RIPEMD-160 of its 32-byte program.
        uint160 hash;
        // The program is the SHA-256 of the script, so hashing it with RIPEMD-160 gives the
        // script's Hash160: 32 bytes go in and the 20-byte ID used for P2SH scripts comes out. One
        // lookup by script ID therefore covers both kinds of wrapping.
        RIPEMD160Hasher().Write(id.begin(), id.size()).Finalize(hash.begin());
        CScript subscript;
        if (m_provider && m_provider->GetCScript(CScriptID{hash}, subscript)) {
            DescribeRedeemScript(m_provider, subscript, obj);
        }
        return obj;
    }

private:
    const SigningProvider* const m_provider;
};

// Adds the fields of a known inner script to obj, going one wrapping deeper per call. For a 2-of-3
// multisig in P2WSH in P2SH, the outer level gets script "witness_v0_scripthash" and an "embedded"
// object, whose own fields are script "multisig", sigsrequired 2 and three pubkeys. The descent
// ends at a script without a destination, or where the provider does not know the next key or
// script.
void DescribeRedeemScript(const SigningProvider* provider, const CScript& script, UniValue& obj)
{
    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType which = SolveScriptTemplate(script, solutions);
    obj.AppendField("script", GetTxnOutputType(which));
    obj.AppendField("hex", HexStr(script));

    CTxDestination embedded;
    // A script that is itself the output script of some address is described as that address; bare
    // multisig has no single address and is handled in the branch after this one.
    if (ExtractDestination(script, embedded)) {
        UniValue inner = DescribeDestination(embedded);
        // The visit adds what the wallet knows to what the address alone tells. It has to come
        // before "pubkey" is read below, since the key hash overloads are what put that field into
        // the inner object.
        inner.AppendFields(std::visit(WalletDestinationDetailVisitor{provider}, embedded));
        inner.AppendField("address", DestinationToAddress(embedded));
        inner.AppendField("scriptPubKey", HexStr(script));
        // The key of a wrapped single-key script also shows at the outer level.
        if (const UniValue& pubkey = inner["pubkey"]; !pubkey.IsNull()) obj.AppendField("pubkey", pubkey);
        // Moving comes last: the pubkey reference above points into the inner object, so its value
        // must be copied to the outer level before the object is given away.
        obj.AppendField("embedded", std::move(inner));
    } else if (which == TxoutType::MULTISIG) {
        // For multisig the solver returns the required count, then the keys, then the total. A
        // 2-of-3 script gives five entries, {2}, key 1, key 2, key 3, {3}, so the first byte of
        // the first entry is the 2 reported here.
        obj.AppendField("sigsrequired", static_cast<int>(solutions.front()[0]));
        UniValue pubkeys{UniValue::VARR};
        // Skips the counts at both ends: with five entries, i takes 1, 2 and 3. Adding to i rather
        // than subtracting from the unsigned size keeps the bound from wrapping around when the
        // size is zero.
        for (size_t i = 1; i + 1 < solutions.size(); ++i) {
            const CPubKey key{solutions[i]};
            // A key with a malformed encoding keeps its place as an empty string, so the array's
            // positions still match the order of the keys in the script.
            pubkeys.Append(key.IsValid() ? HexStr(key) : std::string{});
        }
        obj.AppendField("pubkeys", std::move(pubkeys));
    }
}

UniValue DescribeWalletDestination(const CWallet& wallet, const CTxDestination& dest)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    UniValue obj = DescribeDestination(dest);
    const CScript script = ScriptForDestination(dest);
    // May be null when the wallet has nothing on this script. The visitor accepts that, and the
    // result is then just the fields that follow from the address itself.
    const std::unique_ptr<SigningProvider> provider = wallet.SolvingDataForScript(script);
    obj.AppendFields(std::visit(WalletDestinationDetailVisitor{provider.get()}, dest));
    return obj;
}

} // namespace

RPCHelpMan getaddressinfo()
{
    return RPCHelpMan{
        "getaddressinfo",
        "\nReturn information about the given vorlane address.\n"
        "Some of the information will only be present if the address is in the active wallet.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The vorlane address for which to get information."},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "address", "The vorlane address validated."},
                {RPCResult::Type::STR_HEX, "scriptPubKey", "The hex-encoded output script generated by the address."},
                {RPCResult::Type::BOOL, "ismine", "If the address is yours."},
                {RPCResult::Type::BOOL, "isactive",
                 "If the key is in the active keypool (always equal to \"ismine\" in descriptor wallets)."},
                {RPCResult::Type::BOOL, "iswatchonly", "If the address is watchonly."},
                {RPCResult::Type::BOOL, "solvable",
                 "If we know how to spend coins sent to this address, ignoring the possible lack of private keys."},
                {RPCResult::Type::STR, "desc", /*optional=*/true,
                 "A descriptor for spending coins sent to this address (only when solvable)."},
                {RPCResult::Type::STR, "parent_desc", /*optional=*/true,
                 "The descriptor used to derive this address if this is a descriptor wallet"},
                {RPCResult::Type::BOOL, "isscript", /*optional=*/true, "If the key is a script."},
                {RPCResult::Type::BOOL, "ischange", "If the address was used for change output."},
                {RPCResult::Type::BOOL, "iswitness", "If the address is a witness address."},
                {RPCResult::Type::NUM, "witness_version", /*optional=*/true, "The version number of the witness program."},
                {RPCResult::Type::STR_HEX, "witness_program", /*optional=*/true, "The hex value of the witness program."},
                {RPCResult::Type::STR, "script", /*optional=*/true,
                 "The output script type. Only if isscript is true and the redeemscript is known. Possible\n"
                 "types: nonstandard, pubkey, pubkeyhash, scripthash, multisig, nulldata, witness_v0_keyhash,\n"
                 "witness_v0_scripthash, witness_unknown, checkmodernsig, checkmodernpolicy."},
                {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The redeemscript for the p2sh address."},
                {RPCResult::Type::ARR, "pubkeys", /*optional=*/true,
                 "Array of pubkeys associated with the known redeemscript (only if script is multisig).",
                 {{RPCResult::Type::STR, "pubkey", ""}}},
                {RPCResult::Type::NUM, "sigsrequired", /*optional=*/true,
                 "The number of signatures required to spend multisig output (only if script is multisig)."},
                {RPCResult::Type::STR_HEX, "pubkey", /*optional=*/true,
                 "The hex value of the raw public key for single-key addresses (possibly embedded in P2SH or P2WSH)."},
                {RPCResult::Type::OBJ, "embedded", /*optional=*/true,
                 "Information about the address embedded in P2SH or P2WSH, if relevant and known.",
                 {
                     {RPCResult::Type::ELLIPSIS, "",
                      "Includes all getaddressinfo output fields for the embedded address, excluding metadata (timestamp, "
                      "hdkeypath, hdseedid)\nand relation to the wallet (ismine, iswatchonly)."},
                 }},
                {RPCResult::Type::BOOL, "iscompressed", /*optional=*/true, "If the pubkey is compressed."},
                {RPCResult::Type::NUM_TIMESTAMP, "timestamp", /*optional=*/true,
                 std::string{"The creation time of the key, if available, expressed in "} + UNIX_EPOCH_TIME + "."},
                {RPCResult::Type::STR, "hdkeypath", /*optional=*/true, "The HD keypath, if the key is HD and available."},
                {RPCResult::Type::STR_HEX, "hdseedid", /*optional=*/true, "The Hash160 of the HD seed."},
                {RPCResult::Type::STR_HEX, "hdmasterfingerprint", /*optional=*/true, "The fingerprint of the master key."},
                {RPCResult::Type::ARR, "labels",
                 "Array of labels associated with the address. Currently limited to one label but returned\n"
                 "as an array to keep the API stable if multiple labels are enabled in the future.",
                 {{RPCResult::Type::STR, "label name", "Label name (defaults to \"\")."}}},
                {RPCResult::Type::ARR, "use_txids", "",
                 {{RPCResult::Type::STR_HEX, "txid",
                   "The ids of transactions involving this wallet which received with the address"}}},
            }},
        RPCHelpExamples{FormatCliHelpExample("getaddressinfo", "\"" + HelpExampleAddresses()[0] + "\"") +
                        FormatRpcHelpExample("getaddressinfo", "\"" + HelpExampleAddresses()[0] + "\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            // Held for the whole reply, so that ownership, label and transaction list describe one
            // state of the wallet. DescribeWalletDestination also requires it of its caller.
            LOCK(pwallet->m_wallet_mutex);

            std::string error;
            const CTxDestination dest = AddressToDestination(request.params[0].AsString(), error);
            if (!IsValidDestination(dest)) {
                // The decoder's own reason is preferred; the general text stands in when it gave
                // none.
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error.empty() ? "Invalid address" : error);
            }

            UniValue ret{UniValue::VOBJ};
            ret.AppendField("address", DestinationToAddress(dest));
            const CScript script = ScriptForDestination(dest);
            ret.AppendField("scriptPubKey", HexStr(script));

            const isminetype mine = pwallet->IsMineDestination(dest);
            // Ownership is a set of bits, tested one at a time here and for "iswatchonly" below.
            // An address with just the watch-only bit gives "ismine" false and "iswatchonly" true.
            ret.AppendField("ismine", (mine & ISMINE_SPENDABLE) != 0);
            ret.AppendField("isactive", pwallet->IsActiveDestination(dest));

            if (const std::unique_ptr<SigningProvider> provider = pwallet->SolvingDataForScript(script)) {
                // Inference can succeed without being solvable: a script whose key or inner script
                // is unknown is expressed as an addr() or raw() descriptor. "solvable" is then
                // false and "desc" is withheld, just as when there is no provider.
                const std::unique_ptr<Descriptor> inferred = InferDescriptorFromScript(script, *provider);
                const bool solvable = inferred->IsSolvable();
                ret.AppendField("solvable", solvable);
                if (solvable) ret.AppendField("desc", inferred->ToString());
            } else {
                ret.AppendField("solvable", false);
            }

            // As a rule one manager knows the script; with several, the set's first is taken.
            const std::set<ScriptPubKeyMan*> managers = pwallet->KeyManagersForScript(script);
            // The set is ordered by pointer value, so which manager comes first when there are
            // several is not a stable choice from one run to the next. With no manager the pointer
            // is null, and the parent descriptor and key metadata are skipped.
            const ScriptPubKeyMan* spkm = managers.empty() ? nullptr : *managers.begin();
            // Casting a null pointer yields null, so desc_spkm is null both when no manager knows
            // the script and when a legacy one does.
            const auto* desc_spkm = dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm);
            std::string parent_desc;
            // Asking for the text without private keys matters, because it goes straight into the
            // reply.
            if (desc_spkm && desc_spkm->DescriptorText(parent_desc, /*priv=*/false)) {
                ret.AppendField("parent_desc", parent_desc);
                // A derived address that cannot be solved still names where it came from.
                if (ret["desc"].IsNull()) ret.AppendField("desc", parent_desc);
            }

            ret.AppendField("iswatchonly", (mine & ISMINE_WATCH_ONLY) != 0);
            ret.AppendFields(DescribeWalletDestination(*pwallet, dest));
            ret.AppendField("ischange", ScriptIsChange(*pwallet, script));

            if (spkm) {
                if (const std::unique_ptr<CKeyMetadata> meta = spkm->KeyMetadata(dest)) {
                    ret.AppendField("timestamp", meta->nCreateTime);
                    // A key can have a known creation time and no known derivation, for example a
                    // single imported key. The reply then holds "timestamp" without the three HD
                    // fields.
                    if (meta->has_key_origin) {
                        // Descriptor wallets mark hardened steps with h and legacy wallets with an
                        // apostrophe, as in m/84h/0h/0h/0/5 against m/84'/0'/0'/0/5.
                        ret.AppendField("hdkeypath", HDKeypathToStringWithRoot(meta->key_origin.path, /*apostrophe=*/!desc_spkm));
                        ret.AppendField("hdseedid", meta->hd_seed_id.GetHex());
                        ret.AppendField("hdmasterfingerprint", HexStr(meta->key_origin.fingerprint));
                    }
                }
            }

            UniValue labels{UniValue::VARR};
            // No address book entry gives an empty array, while an entry with an empty label gives
            // an array holding one empty string, so a caller can tell the two apart.
            if (const AddressBookEntry* entry = pwallet->LookupAddressBookEntry(dest)) labels.Append(entry->GetLabel());
            ret.AppendField("labels", std::move(labels));

            UniValue txids{UniValue::VARR};
            // The search calls back for each transaction it finds, before it returns, so capturing
            // the local array by reference is enough. An address that was never paid gets an empty
            // array, not a missing field.
            pwallet->FindAddressUsage({script}, std::function<void(const CWalletTx&)>{[&](const CWalletTx& wtx) {
                                          txids.Append(wtx.GetHash().GetHex());
                                      }});
            ret.AppendField("use_txids", std::move(txids));
            return ret;
        }};
}

} // namespace wallet

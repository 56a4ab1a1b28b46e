// The HD keys of a descriptor wallet: which extended keys its descriptors derive from, and new
// standard descriptors of one address type from a key the wallet holds.
//
// Keys are told apart by public key and chain code only (the order of CExtPubKey), so one master
// key met at different depths is one key. An extended private key is rebuilt from the extended
// public key's metadata and the manager's private key; it lives in locked memory and is wiped
// with the call's tables.

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/extpubkey.h>
#include <script/key.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <util/check.h>
#include <util/result.h>
#include <util/tinyformat.h>
#include <wallet/rpc/hdkeys.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace wallet {
namespace {

/** The extended private key of `xpub` whose secret is `key`. */
CExtKey ExtKeyFor(const CExtPubKey& xpub, const CKey& key)
{
    // Depth, fingerprint and child number take no part in comparing keys, but the encoded text
    // carries them, so they are copied to make the private key describe the same place in the tree
    // as `xpub`. Whether `key` belongs to `xpub` is not checked here: both callers look the key up
    // by the id of `xpub.pubkey` first.
    CExtKey xprv;
    xprv.nDepth = xpub.nDepth;
    std::copy(std::begin(xpub.vchFingerprint), std::end(xpub.vchFingerprint), std::begin(xprv.vchFingerprint));
    xprv.nChild = xpub.nChild;
    xprv.chaincode = xpub.chaincode;
    xprv.key = key;
    return xprv;
}

/** The member of an options object, null when the object is null or lacks it. */
const UniValue& OptionMember(const UniValue& options, std::string_view key)
{
    // A member given as null reads the same as one left out, so {"internal": null} asks for both
    // sides. The reference points into `options`, which must outlive it; the handlers pass the
    // request's own parameters.
    return options.IsNull() ? g_null_univalue : options.AsObject()[key];
}

/** SetupDescriptorScriptPubKeyMan for each side of `type` in `sides`, in one database
 *  transaction: the key, the descriptor, its range and the active record of every side reach the
 *  file together, as a part of them is a descriptor no run leaves. When the transaction does not
 *  commit, the wallet is as it was, in memory as on disk, and the error names the write failure. */
util::Result<std::vector<DescriptorScriptPubKeyMan*>>
AddDescriptorKeyManagers(CWallet& wallet, const CExtKey& master, OutputType type, const std::vector<bool>& sides)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // What a transaction that does not commit must leave as it was.
    const uint64_t previous_flags = wallet.m_wallet_flags.load();
    // Both maps are copied whole, so a failure restores them by plain assignment. The managers
    // themselves are owned by `m_spk_managers` and are not copied: their ids are enough to tell
    // the old ones from those added below.
    const auto previous_external = wallet.m_external_spk_managers;
    const auto previous_internal = wallet.m_internal_spk_managers;
    std::set<uint256> previous_ids;
    for (const auto& [id, spkm] : wallet.m_spk_managers) previous_ids.insert(id);
    std::vector<DescriptorScriptPubKeyMan*> made;
    bool committed = false;
    {
        // The batch lives only in this block, so it is gone before the memory is put back and
        // before the database is asked for its failure text.
        WalletBatch batch{wallet.GetDatabase()};
        try {
            // When the transaction does not begin, no side is set up and `committed` stays false.
            // That case then takes the same way back as a throw or a failed commit, with no
            // manager to remove.
            if (batch.TxnBeginRaw()) {
                for (const bool internal : sides) {
                    // The pointers are borrowed from the wallet. They are handed out only after a
                    // commit; on the way back the managers behind them are destroyed, and `made`
                    // is dropped unread.
                    made.push_back(&wallet.SetupDescriptorScriptPubKeyMan(batch, master, type, internal));
                }
                committed = batch.TxnCommitRaw();
            }
        } catch (const std::runtime_error& e) {
            wallet.WalletLogPrintf("Adding descriptors failed: %s\n", e.what());
        }
        if (!committed && batch.HasActiveTxn()) (void)batch.TxnAbortRaw(); // the failure is the one above
    }
    if (committed) return made;
    // Back as it was: the flags, the active managers and every manager registered since, also
    // one whose activation threw.
    wallet.m_wallet_flags = previous_flags;
    wallet.m_external_spk_managers = previous_external;
    wallet.m_internal_spk_managers = previous_internal;
    for (auto it = wallet.m_spk_managers.begin(); it != wallet.m_spk_managers.end();) {
        // With managers A and B before the call and C registered by it, A and B are stepped over
        // and only C is removed.
        if (previous_ids.contains(it->first)) {
            ++it;
            continue;
        }
        // This needs the manager alive, so it comes before the erase that destroys it. Without it
        // the wallet could go on linking scripts to a manager that is gone.
        wallet.ForgetScriptsOf(it->second.get());
        // The erase returns the next entry, which is why this branch does not advance the iterator
        // itself; stepping on from an erased entry would be undefined.
        it = wallet.m_spk_managers.erase(it);
    }
    // Sent after the maps are restored, so a listener that looks at the active managers now sees
    // the old ones again.
    wallet.NotifyCanGetAddressesChanged();
    return util::Error{Untranslated(wallet.GetDatabase().WriteFailureText())};
}

} // namespace

// Works in two passes. The first goes through the managers and groups their descriptors by root
// key; the second turns each group into one reply object. Four descriptors derived from one master
// key therefore give one entry with four items under "descriptors", not four entries.
RPCHelpMan gethdkeys()
{
    return RPCHelpMan{
        "gethdkeys",
        "\nList all BIP 32 HD keys in the wallet and which descriptors use them.\n",
        {
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"active_only", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show the keys for only active descriptors"},
                 {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private keys"},
             }},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "xpub", "The extended public key"},
                           {RPCResult::Type::BOOL, "has_private", "Whether the wallet has the private key for this xpub"},
                           {RPCResult::Type::STR, "xprv", /*optional=*/true,
                            "The extended private key if \"private\" is true"},
                           {RPCResult::Type::ARR, "descriptors", "Array of descriptor objects that use this HD key",
                            {
                                {RPCResult::Type::OBJ, "", "",
                                 {
                                     {RPCResult::Type::STR, "desc", "Descriptor string representation"},
                                     {RPCResult::Type::BOOL, "active",
                                      "Whether this descriptor is currently used to generate new addresses"},
                                 }},
                            }},
                       }},
                  }},
        RPCHelpExamples{FormatCliHelpExample("gethdkeys", "") + FormatRpcHelpExample("gethdkeys", "") +
                        FormatCliNamedHelpExample("gethdkeys", {{"active_only", "true"}, {"private", "true"}}) +
                        FormatRpcNamedHelpExample("gethdkeys", {{"active_only", "true"}, {"private", "true"}})},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            if (!pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, "gethdkeys is not available for non-descriptor wallets");
            }
            // Held to the end of the handler, so the managers, their active state and their
            // private keys all belong to one moment.
            LOCK(pwallet->m_wallet_mutex);

            const UniValue& active_only_value = OptionMember(request.params[0], "active_only");
            const UniValue& private_value = OptionMember(request.params[0], "private");
            const bool active_only = !active_only_value.IsNull() && active_only_value.AsBool();
            const bool priv = !private_value.IsNull() && private_value.AsBool();
            // Only the private listing needs an unlocked wallet; the public one is answered for a
            // locked wallet too. The refusal comes before any key is read.
            if (priv) EnsureWalletIsUnlockedForRpc(*pwallet);

            using Entry = std::tuple<std::string, bool, bool>; // text, active, has_private
            // The ordered containers also fix the reply's order: keys follow the order of
            // CExtPubKey, and the descriptors of a key are sorted by text. The last field is not
            // shown per descriptor; it only feeds the key's own has_private.
            std::map<CExtPubKey, std::set<Entry>> keys;
            std::map<CExtPubKey, CExtKey> private_keys;
            const std::set<ScriptPubKeyMan*> managers =
                active_only ? pwallet->ActiveKeyManagers() : pwallet->AllKeyManagers();
            for (ScriptPubKeyMan* spkm : managers) {
                auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
                // The flag check above admits descriptor wallets only, so a manager of another
                // kind here is an internal error and not a fault in the request.
                CHECK_NONFATAL(desc_spkm);
                // Taken while the wallet lock is held. Code that needs both locks has to keep this
                // order, wallet first and manager second, or two threads can block each other.
                LOCK(desc_spkm->m_lock);
                const WalletDescriptor wallet_desc = desc_spkm->CopyWalletDescriptor();
                std::set<CPubKey> plain_keys;
                std::set<CExtPubKey> roots;
                // Only the extended keys are used. A descriptor built on plain public keys alone
                // leaves `roots` empty and does not appear in the reply, while one that names two
                // extended keys is listed under both.
                wallet_desc.descriptor->GetPubKeys(plain_keys, roots);
                for (const CExtPubKey& root : roots) {
                    std::string text;
                    // The public form is used even when private keys were asked for; the secret
                    // appears in "xprv" alone. The text is built anew for each root because it is
                    // moved into the set below.
                    const bool ok = desc_spkm->DescriptorText(text, /*priv=*/false);
                    CHECK_NONFATAL(ok);
                    const bool active = pwallet->IsActiveKeyManager(*desc_spkm);
                    const CKeyID id = root.pubkey.GetID();
                    keys[root].emplace(std::move(text), active, desc_spkm->HoldsPrivateKey(id));
                    if (priv) {
                        // An empty answer is no error: this manager may know the key only
                        // publicly, and another one that uses the same root can still supply it.
                        if (std::optional<CKey> key = desc_spkm->GetKey(id)) {
                            private_keys.insert_or_assign(root, ExtKeyFor(root, *key));
                        }
                    }
                }
            }

            UniValue result{UniValue::VARR};
            for (const auto& [xpub, entries] : keys) {
                UniValue descriptors{UniValue::VARR};
                // One holder is enough. If a key is used by a watch-only descriptor (false) and by
                // one with its private key (true), the result is true.
                bool has_private{false};
                for (const auto& [text, active, holds] : entries) {
                    UniValue desc{UniValue::VOBJ};
                    desc.AppendField("desc", text);
                    desc.AppendField("active", active);
                    descriptors.Append(std::move(desc));
                    has_private |= holds;
                }
                // A key whose private half no manager returns (another party's key, or a
                // watch-only descriptor) is listed without "xprv", and its has_private says
                // false: the reply never claims a key it cannot show.
                const auto found = private_keys.find(xpub);
                if (priv && found == private_keys.end()) has_private = false;
                UniValue key{UniValue::VOBJ};
                key.AppendField("xpub", EncodeExtendedPubKey(xpub));
                key.AppendField("has_private", has_private);
                if (priv && found != private_keys.end()) key.AppendField("xprv", EncodeExtendedKey(found->second));
                key.AppendField("descriptors", std::move(descriptors));
                result.Append(std::move(key));
            }
            return result;
        }};
}

// Settles everything that can be refused before it writes: the type, the sides, the key and its
// private half, and which sides are still absent. Repeating a successful call with the same key
// therefore ends in "Descriptor already exists" and changes nothing.
RPCHelpMan createwalletdescriptor()
{
    return RPCHelpMan{
        "createwalletdescriptor",
        "Creates the wallet's descriptor for the given address type. The address type must be one that the wallet "
        "does not already have a descriptor for." +
            HELP_REQUIRING_PASSPHRASE,
        {
            {"type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The address type the descriptor will produce. Options are \"mldsa87\", \"mldsa44\", and \"bech32\". "
             "\"segwit\" is accepted as an alias for bech32."},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"internal", RPCArg::Type::BOOL,
                  RPCArg::DefaultText{"Both external and internal will be generated unless this parameter is specified"},
                  "Whether to only make one descriptor that is internal (if parameter is true) or external (if "
                  "parameter is false)"},
                 {"hdkey", RPCArg::Type::STR, RPCArg::DefaultText{"The HD key used by all other active descriptors"},
                  "The HD key that the wallet knows the private key of, listed using 'gethdkeys', to use for this "
                  "descriptor's key"},
             }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "descs", "The public descriptors that were added to the wallet",
                       {
                           {RPCResult::Type::STR, "", ""},
                       }},
                  }},
        RPCHelpExamples{FormatCliHelpExample("createwalletdescriptor", "mldsa87") +
                        FormatRpcHelpExample("createwalletdescriptor", "\"mldsa87\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            if (!pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                         "createwalletdescriptor is not available for non-descriptor wallets");
            }

            const std::string& type_name = request.params[0].AsString();
            // Resolved before the lock and the unlock check, so an unknown type is reported as
            // such for a locked wallet too.
            const std::optional<OutputType> type = OutputTypeFromName(type_name);
            if (!type) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         tinyformat::format("Unknown address type '%s'", type_name));
            }

            const UniValue& internal = OptionMember(request.params[1], "internal");
            const UniValue& hdkey = OptionMember(request.params[1], "hdkey");
            // One flag per descriptor to make, false for external and true for internal. The order
            // is kept down to the reply, so "descs" lists the external descriptor first when both
            // are made.
            std::vector<bool> sides;
            if (internal.IsNull()) {
                sides = {false, true};
            } else {
                sides = {internal.AsBool()};
            }

            LOCK(pwallet->m_wallet_mutex);
            // The private key is read below and goes into the new descriptors, so a locked wallet
            // is refused before "hdkey" is even parsed.
            EnsureWalletIsUnlockedForRpc(*pwallet);

            CExtPubKey xpub;
            if (!hdkey.IsNull()) {
                xpub = DecodeExtendedPubKey(hdkey.AsString());
                // Text that does not decode shows up as an invalid public key, not as an
                // exception, so this test has to come before `xpub` is used.
                if (!xpub.pubkey.IsValid()) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                             "Unable to parse HD key. Please provide a valid xpub");
                }
            } else {
                // The default works only if it is unambiguous. No active HD key is refused just
                // like two or more, and the caller then has to name one.
                const std::set<CExtPubKey> active = pwallet->GetActiveHDPubKeys();
                if (active.size() != 1) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                             "Unable to determine which HD key to use from active descriptors. Please "
                                             "specify with 'hdkey'");
                }
                xpub = *active.begin();
            }

            // The whole wallet is searched by key id, not just its active descriptors. An extended
            // key that decodes well but is known only publicly, or not at all, stops here.
            const std::optional<CKey> key = pwallet->GetKey(xpub.pubkey.GetID());
            if (!key) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         tinyformat::format("Private key for %s is not known", EncodeExtendedPubKey(xpub)));
            }
            const CExtKey master = ExtKeyFor(xpub, *key);

            std::vector<bool> missing;
            for (const bool side : sides) {
                // The descriptor is generated from public data just to learn its id; nothing is
                // registered yet. The wallet lock is held from here through the creation, so the
                // answer cannot go stale in between.
                const WalletDescriptor desc = GenerateWalletDescriptor(xpub, *type, side);
                if (!pwallet->KeyManagerById(desc.id)) missing.push_back(side);
            }
            // A side that exists is left out without an error as long as another is absent. With
            // sides {false, true} and the external one present, `missing` is {true}, and the reply
            // names only the internal descriptor.
            if (missing.empty()) throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Descriptor already exists");
            const util::Result<std::vector<DescriptorScriptPubKeyMan*>> made =
                AddDescriptorKeyManagers(*pwallet, master, *type, missing);
            // The wallet has already been put back when this error arrives, so the handler only
            // has to pass on its text.
            if (!made) throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Error: " + util::ErrorString(made).original);

            UniValue descs{UniValue::VARR};
            // The managers belong to the wallet, whose lock is still held, so the pointers remain
            // good while their public texts are read.
            for (DescriptorScriptPubKeyMan* spkm : *made) {
                std::string text;
                const bool ok = spkm->DescriptorText(text, /*priv=*/false);
                CHECK_NONFATAL(ok);
                descs.Append(text);
            }
            UniValue result{UniValue::VOBJ};
            result.AppendField("descs", std::move(descs));
            return result;
        }};
}

} // namespace wallet

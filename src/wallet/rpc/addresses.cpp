// The wallet's address commands: new receive and change addresses, key-pool refills, labels,
// showing an address on an external signer, legacy multisig addresses and the address groups
// that an observer of the chain can already link. Address information has a file of its own.
//
// Every handler selects its wallet first (null when there is none) and holds the wallet lock
// while it works, so calls on one wallet are serialised. Arguments are caller input: each bad
// address, label, key, option object or size gets its own error and changes nothing. A signer's
// answer is compared with what the wallet expects and never taken as it stands.

#include <core_io.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/result.h>
#include <util/tinyformat.h>
#include <wallet/receive.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Shared by getnewaddress and getrawchangeaddress, so both document the same names. The list is
// plain text and is not derived from OutputTypeFromName, which does the actual parsing: a change
// to the accepted names needs a matching edit here. addmultisigaddress documents its own list of
// types.
const std::string ADDRESS_TYPE_HELP{
    "The address type to use. Options are \"mldsa87\", \"mldsa44\", and \"bech32\". \"segwit\" is accepted as an alias "
    "for bech32."};

/** The output type an address-type argument names; -5 for any other text. */
OutputType ParseAddressType(const std::string& name)
{
    // OutputTypeFromName reports an unknown name with an empty optional, not an exception. The
    // dereference below is valid only because the empty case has already thrown.
    const std::optional<OutputType> type = OutputTypeFromName(name);
    if (!type) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, tinyformat::format("Unknown address type '%s'", name));
    return *type;
}

/** `type`, or the parsed argument when one is given (JSON null counts as none). */
OutputType AddressTypeArgument(const UniValue& value, OutputType type)
{
    // The fallback comes back untouched, and only text the caller supplied is parsed. An empty
    // string is not null, so it goes to ParseAddressType like any other name.
    return value.IsNull() ? type : ParseAddressType(value.AsString());
}

} // namespace

// Hands out a receive address and files it under the label in one wallet call,
// NewReceiveDestination. Arguments are parsed before the wallet is asked for anything, so a
// rejected call consumes no key.
RPCHelpMan getnewaddress()
{
    return RPCHelpMan{
        "getnewaddress",
        "Returns a new Vorlane address for receiving payments.\n"
        "If 'label' is specified, it is added to the address book \n"
        "so payments received with the address will be associated with 'label'.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Default{""},
             "The label name for the address to be linked to. It can also be set to the empty string \"\" to represent "
             "the default label. The label does not need to exist, it will be created if there is no label by the given "
             "name."},
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -addresstype"}, ADDRESS_TYPE_HELP},
        },
        RPCResult{RPCResult::Type::STR, "address", "The new vorlane address"},
        RPCHelpExamples{FormatCliHelpExample("getnewaddress", "") + FormatRpcHelpExample("getnewaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet object alive until the handler returns, even if
            // another thread drops its own reference meanwhile. The other handlers rely on the
            // same thing.
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            // Must stay below the declaration of pwallet: locals are destroyed in reverse order,
            // so the mutex is released before the pointer that may own it goes away.
            LOCK(pwallet->m_wallet_mutex);

            // The label first: a bad label is reported even with a bad type, and no key is used.
            const std::string label = LabelFromRpcValue(request.params[0]);
            // Without an argument the wallet's own default type applies. It is read under the
            // lock, together with everything else the call depends on.
            const OutputType type = AddressTypeArgument(request.params[1], pwallet->m_default_address_type);
            // Separates a wallet that cannot hand out addresses at all from one whose request
            // fails further down. The first gets RPC_WALLET_ERROR, the second
            // RPC_WALLET_KEYPOOL_RAN_OUT, so a client can tell them apart by code.
            if (!pwallet->CanProduceAddresses()) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Error: This wallet has no available keys");
            }
            const util::Result<CTxDestination> dest = pwallet->NewReceiveDestination(type, label);
            // The result holds either a destination or an error text, so it has to be tested
            // before it is dereferenced. `original` is the untranslated form of the message, which
            // keeps RPC errors the same in every interface language.
            if (!dest) throw MakeRpcErrorObject(RPC_WALLET_KEYPOOL_RAN_OUT, util::ErrorString(dest).original);
            return DestinationToAddress(*dest);
        }};
}

// The change counterpart of getnewaddress. It takes no label and passes none on; it differs
// otherwise in the default type and in asking the wallet for its internal side.
RPCHelpMan getrawchangeaddress()
{
    return RPCHelpMan{
        "getrawchangeaddress",
        "Returns a new Vorlane address, for receiving change.\n"
        "This is for use with raw transactions, NOT normal use.\n",
        {
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"}, ADDRESS_TYPE_HELP},
        },
        RPCResult{RPCResult::Type::STR, "address", "The address"},
        RPCHelpExamples{FormatCliHelpExample("getrawchangeaddress", "") + FormatRpcHelpExample("getrawchangeaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);

            // The type is settled in three steps: the argument if given, else the configured
            // change type, else the default address type. With no change type set and a default of
            // bech32, a call without arguments yields bech32; passing "mldsa44" overrides both
            // settings.
            const OutputType start = pwallet->m_default_change_type.value_or(pwallet->m_default_address_type);
            const OutputType type = AddressTypeArgument(request.params[0], start);
            // The check has to ask about the internal side, because NewChangeDestination draws
            // from there. An answer about receive addresses would not tell whether change can be
            // produced.
            if (!pwallet->CanProduceAddresses(/*internal=*/true)) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Error: This wallet has no available keys");
            }
            const util::Result<CTxDestination> dest = pwallet->NewChangeDestination(type);
            if (!dest) throw MakeRpcErrorObject(RPC_WALLET_KEYPOOL_RAN_OUT, util::ErrorString(dest).original);
            return DestinationToAddress(*dest);
        }};
}

// Grows the key pools to a requested size and then measures the pool to decide between success and
// error. Parameters are checked before the unlock test, so a negative size is reported as such on
// a locked wallet too.
RPCHelpMan keypoolrefill()
{
    return RPCHelpMan{
        "keypoolrefill",
        "Refills each descriptor keypool in the wallet up to the specified number of new keys.\n"
        "By default, descriptor wallets have 3 active ranged descriptors (\"mldsa87\", \"mldsa\", and \"wpkh\"), each "
        "with " + tinyformat::format("%d", DEFAULT_KEYPOOL_SIZE) + " entries.\n" + HELP_REQUIRING_PASSPHRASE,
        {
            {"newsize", RPCArg::Type::NUM, RPCArg::DefaultText{tinyformat::format("%u, or as set by -keypool", DEFAULT_KEYPOOL_SIZE)},
             "The new keypool size"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("keypoolrefill", "") + FormatRpcHelpExample("keypoolrefill", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            // Only legacy wallets are turned away here. Their pool is made of freshly generated
            // private keys, which this flag forbids, while a descriptor wallet with the same flag
            // can still derive further public keys from its descriptors.
            if (pwallet->IsLegacyWallet() && pwallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Error: Private keys are disabled for this wallet");
            }
            LOCK(pwallet->m_wallet_mutex);

            // Zero stands for "no size given" and is passed to TopUpKeypools as it is. An explicit
            // 0 from the caller is therefore indistinguishable from leaving the argument out.
            unsigned int size = 0;
            if (!request.params[0].IsNull()) {
                // Read as a signed number first so that a negative value can be recognised.
                // Converted straight to unsigned, -1 would become 4294967295 with a 32-bit int and
                // ask for billions of keys.
                const int requested = request.params[0].getInt<int>();
                if (requested < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected valid size.");
                size = static_cast<unsigned int>(requested);
            }
            // Adding keys may need private key material, which an encrypted wallet cannot reach
            // while locked. The test throws, so nothing has been added to any pool when it fails.
            EnsureWalletIsUnlockedForRpc(*pwallet);
            // Each manager is tried even after another failed; the summed pool tells the outcome.
            (void)pwallet->TopUpKeypools(size);
            // Compares the total with the requested size, not with the number of keys added.
            // Asking for 100 and ending with 60 is an error; a pool that already held 150 passes
            // without growing. When size is 0 the unsigned comparison cannot be true, so a call
            // without an argument does not fail here.
            if (pwallet->KeypoolSize() < size) throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Error refreshing keypool.");
            return UniValue::VNULL;
        }};
}

// Replaces the whole key pool through the legacy key manager, unlike keypoolrefill, which works
// through the wallet and keeps the keys already there.
RPCHelpMan newkeypool()
{
    return RPCHelpMan{
        "newkeypool",
        "Entirely clears and refills the keypool.\n"
        "WARNING: On non-HD wallets, this will require a new backup immediately, to include the new keys.\n"
        "When restoring a backup of an HD wallet created before the newkeypool command is run, funds received to\n"
        "new addresses may not appear automatically. They have not been lost, but the wallet may not find them.\n"
        "This can be fixed by running the newkeypool command on the backup and then rescanning, so the wallet\n"
        "re-generates the required keys." + HELP_REQUIRING_PASSPHRASE,
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("newkeypool", "") + FormatRpcHelpExample("newkeypool", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);
            // Built after the lock is taken and destroyed before it is released, so the manager it
            // gives access to is used only while the wallet is locked.
            const LegacyKeyManagerForCommand legacy{*pwallet};
            (void)legacy.Get().NewKeyPool();
            return UniValue::VNULL;
        }};
}

// Writes one address book entry, for the wallet's own addresses as well as for other people's. The
// caller does not choose the purpose: it is worked out from ownership on each call.
RPCHelpMan setlabel()
{
    return RPCHelpMan{
        "setlabel",
        "Sets the label associated with the given address.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The vorlane address to be associated with a label."},
            {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The label to assign to the address."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("setlabel", "\"" + HelpExampleAddresses()[0] + "\" \"tabby\"") +
                        FormatRpcHelpExample("setlabel", "\"" + HelpExampleAddresses()[0] + "\", \"tabby\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);

            // Text that does not decode gives an invalid destination here, so the validity test
            // below is what rejects it. It has to come before the destination is used for the
            // ownership query or as an address book key.
            const CTxDestination dest = AddressToDestination(request.params[0].AsString());
            if (!IsValidDestination(dest)) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Vorlane address");
            const std::string label = LabelFromRpcValue(request.params[1]);
            // Any ownership answer other than ISMINE_NO counts as receiving. Labelling a payee's
            // address therefore stores "send", and labelling one from getnewaddress stores
            // "receive". This purpose is what listlabels filters on and getaddressesbylabel
            // reports.
            const AddressPurpose purpose =
                pwallet->IsMineDestination(dest) != ISMINE_NO ? AddressPurpose::RECEIVE : AddressPurpose::SEND;
            // A false return means the entry did not reach the wallet file. It becomes an error so
            // that the caller does not take the label as saved.
            if (!pwallet->SetAddressBookEntry(dest, label, purpose)) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Error: the label could not be written to the wallet file");
            }
            return UniValue::VNULL;
        }};
}

// Scans the whole address book and keeps the entries whose label matches exactly, so the cost
// grows with the size of the book and not with the number of matches.
RPCHelpMan getaddressesbylabel()
{
    return RPCHelpMan{
        "getaddressesbylabel",
        "Returns the list of addresses assigned the specified label.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The label."},
        },
        RPCResult{RPCResult::Type::OBJ_DYNAMIC_KEYS, "", "json object with addresses as keys",
                  {
                      {RPCResult::Type::OBJ, "address", "json object with information about address",
                       {
                           {RPCResult::Type::STR, "purpose",
                            "Purpose of address (\"send\" for sending address, \"receive\" for receiving address)"},
                       }},
                  }},
        RPCHelpExamples{FormatCliHelpExample("getaddressesbylabel", "\"tabby\"") +
                        FormatRpcHelpExample("getaddressesbylabel", "\"tabby\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);

            const std::string label = LabelFromRpcValue(request.params[0]);
            UniValue result{UniValue::VOBJ};
            std::set<std::string> seen;
            // The callback runs synchronously under the wallet lock, so capturing the locals by
            // reference is sound. An exception thrown inside it leaves through VisitAddressBook
            // and ends the command.
            pwallet->VisitAddressBook([&](const CTxDestination& dest, const std::string& entry_label, bool is_change,
                                          const std::optional<AddressPurpose>& purpose) {
                // Change entries are skipped before the label is compared. Otherwise a query for
                // the empty label could list change addresses next to receive addresses that were
                // given no label.
                if (is_change || entry_label != label) return;
                std::string address = DestinationToAddress(dest);
                // Two destinations never share an address text; the set lets the reply append
                // without searching its keys.
                if (!seen.insert(address).second) throw NonFatalCheckError("unique", __FILE__, __LINE__, __func__);
                UniValue entry{UniValue::VOBJ};
                // An entry can lack a recorded purpose. It is still listed, with "unknown" in
                // place of a purpose, so the field is present in each entry.
                entry.AppendField("purpose", purpose ? PurposeToString(*purpose) : "unknown");
                // The unchecked append does not look for an existing key, which avoids a search
                // through the growing reply for each match. That is valid only because `seen` has
                // just proved the address new. The set took its own copy, so the string can be
                // moved from here.
                result.AppendFieldUnchecked(std::move(address), std::move(entry));
            });
            // An unknown label is an error and not an empty object, so clients must expect
            // RPC_WALLET_INVALID_LABEL_NAME for a label without addresses.
            if (result.empty()) {
                throw MakeRpcErrorObject(RPC_WALLET_INVALID_LABEL_NAME, "No addresses with label " + label);
            }
            return result;
        }};
}

// Turns the optional purpose text into an optional filter and leaves the selection to
// ListAddrBookLabels. The labels are returned in the order that call provides.
RPCHelpMan listlabels()
{
    return RPCHelpMan{
        "listlabels",
        "Returns the list of all labels, or labels that are assigned to addresses with a specific purpose.\n",
        {
            {"purpose", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "Address purpose to list labels for ('send','receive'). An empty string is the same as not providing this "
             "argument."},
        },
        RPCResult{RPCResult::Type::ARR, "", "", {{RPCResult::Type::STR, "label", "Label name"}}},
        RPCHelpExamples{"\nList all labels\n" + FormatCliHelpExample("listlabels", "") +
                        "\nList labels that have receiving addresses\n" + FormatCliHelpExample("listlabels", "receive") +
                        "\nList labels that have sending addresses\n" + FormatCliHelpExample("listlabels", "send") +
                        "\nAs a JSON-RPC call\n" + FormatRpcHelpExample("listlabels", "receive")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);

            // Stays empty for both a missing argument and an empty string, which means no
            // filtering. Unrecognised text must not end up in the same state, or a misspelt
            // purpose would silently list every label; hence the error below.
            std::optional<AddressPurpose> purpose;
            if (!request.params[0].IsNull()) {
                const std::string& text = request.params[0].AsString();
                if (!text.empty()) {
                    purpose = PurposeFromString(text);
                    if (!purpose) {
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                                 "Invalid 'purpose' argument, must be a known purpose string, typically "
                                                 "'send', or 'receive'.");
                    }
                }
            }
            UniValue result{UniValue::VARR};
            for (const std::string& label : pwallet->ListAddrBookLabels(purpose)) result.Append(label);
            return result;
        }};
}

// Asks the external signer to show an address and waits for its answer. The reply is sent only
// after ShowAddressOnSigner has reported success, so a refusal, a mismatch it detects or a
// time-out reaches the caller as an error.
RPCHelpMan walletdisplayaddress()
{
    return RPCHelpMan{
        "walletdisplayaddress",
        "Display address on an external signer for verification.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "vorlane address to display"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "address", "The address as confirmed by the signer"},
                  }},
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);

            // Refers to text inside the request, which outlives this handler. The reply repeats
            // this text as the caller wrote it instead of encoding the destination again.
            const std::string& address = request.params[0].AsString();
            const CTxDestination dest = AddressToDestination(address);
            if (!IsValidDestination(dest)) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            // The wallet stays locked while the signer works, so a stuck signer is cut off by the
            // same time-out that enumeratesigners uses instead of holding the wallet for good.
            const util::Result<void> shown = pwallet->ShowAddressOnSigner(dest, ENUMERATE_SIGNERS_TIMEOUT);
            if (!shown) throw MakeRpcErrorObject(RPC_MISC_ERROR, util::ErrorString(shown).original);

            UniValue result{UniValue::VOBJ};
            result.AppendField("address", address);
            return result;
        }};
}

// Builds a multisig script from the given keys, stores the scripts and the address book entry in
// the legacy key manager's wallet, and describes the result. Everything that can be rejected from
// the arguments is tested before ImportOrFail, the first step that writes.
RPCHelpMan addmultisigaddress()
{
    return RPCHelpMan{
        "addmultisigaddress",
        "Add an nrequired-to-sign multisignature address to the wallet. Requires a new wallet backup.\n"
        "Each key is a Vorlane address or hex-encoded public key.\n"
        "This functionality is only intended for use with non-watchonly addresses.\n"
        "See `importaddress` for watchonly p2sh address support.\n"
        "If 'label' is specified, assign address to that label.\n"
        "Public keys can be sorted according to BIP67 during the request if required.\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"nrequired", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The number of required signatures out of the n keys or addresses."},
            {"keys", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The vorlane addresses or hex-encoded public keys",
             {
                 {"key", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "vorlane address or hex-encoded public key"},
             }},
            {"options|label", {RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Type::STR}, RPCArg::Presence::OMITTABLE, "",
             {
                 {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -addresstype"},
                  "The address type to use. Options are \"legacy\", \"p2sh-segwit\", and \"bech32\".",
                  RPCArgDisplayOptions{.also_positional = true}},
                 {"label", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "A label to assign the address to.",
                  RPCArgDisplayOptions{.also_positional = true}},
                 {"sort", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether to sort public keys according to BIP67."},
             },
             RPCArgDisplayOptions{.oneline_description = "options"}},
            {"address_type", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.hidden_in_help = true}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "address", "The value of the new multisig address"},
                      {RPCResult::Type::STR_HEX, "redeemScript", "The string value of the hex-encoded redemption script"},
                      {RPCResult::Type::STR, "descriptor", "The descriptor for this multisig"},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true,
                       "Any warnings resulting from the creation of this multisig",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCHelpExamples{
            "\nAdd a multisig address from 2 addresses\n" +
            FormatCliHelpExample("addmultisigaddress", "2 \"[\\\"03789ed0bb717d88f7d321a368d905e7430207ebbd82bd342cf11ae157a7ace5fd\\\",\\\"03dbc6764b8884a92e871274b87583e6d5c2a58819473e17e107ef3f6aa5a61626\\\"]\"") +
            "\nAs a JSON-RPC call\n" +
            FormatRpcHelpExample("addmultisigaddress", "2, [\"03789ed0bb717d88f7d321a368d905e7430207ebbd82bd342cf11ae157a7ace5fd\",\"03dbc6764b8884a92e871274b87583e6d5c2a58819473e17e107ef3f6aa5a61626\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            // With `also_create` false, a wallet that has no legacy key manager is not given one
            // just for this command. The function returns a reference, so failure arrives as an
            // exception and there is no null case to handle.
            LegacyScriptPubKeyMan& spk_man = EnsureLegacyKeyManagerForRpc(*pwallet, /*also_create=*/false);
            LOCK(pwallet->m_wallet_mutex);

            const int required = request.params[0].getInt<int>();
            std::string label;
            bool sort{false};
            OutputType type = pwallet->m_default_address_type;

            // The third argument has two forms: a plain string is the label, an object holds named
            // options. Null matches neither branch and leaves the empty label, the wallet's
            // default type and unsorted keys.
            const UniValue& third = request.params[2];
            if (third.IsStr()) {
                label = LabelFromRpcValue(third);
            } else if (third.IsObject()) {
                // Wrongly typed options are refused before any of them is read. Null values are
                // let through, which is why address_type and sort are each tested for null before
                // conversion.
                CheckObjectKeys(third,
                                {{"address_type", {.type = UniValue::VSTR}},
                                 {"label", {.type = UniValue::VSTR}},
                                 {"sort", {.type = UniValue::VBOOL}}},
                                /*allow_null=*/true, /*strict=*/true);
                if (const UniValue& option_type = third["address_type"]; !option_type.IsNull()) {
                    // The type may come from the options or from the fourth argument, but not from
                    // both, even if they agree. Options {"sort": true} with "bech32" as the fourth
                    // argument is accepted; options that also name an address_type are not.
                    if (!request.params[3].IsNull()) {
                        throw std::runtime_error("address_type provided in both options and 4th parameter");
                    }
                    type = ParseAddressType(option_type.AsString());
                }
                // Looking up an absent key gives JSON null, so this call also covers options
                // without a label.
                label = LabelFromRpcValue(third["label"]);
                if (const UniValue& sort_value = third["sort"]; !sort_value.IsNull()) sort = sort_value.AsBool();
            }

            std::vector<CPubKey> pubkeys;
            for (const UniValue& key_value : request.params[1].AsArray().Values()) {
                const std::string& text = key_value.AsString();
                // A public key is 33 bytes compressed or 65 uncompressed, hence 66 or 130 hex
                // digits. Hex of any other length is treated as an address, so a key missing one
                // digit fails in PubKeyFromAddress and not in the hex parser.
                if (IsHexString(text) && (text.size() == 66 || text.size() == 130)) {
                    pubkeys.push_back(ParsePubKeyHex(text));
                } else {
                    // An address carries only a hash of its key, so the key itself has to be found
                    // through the wallet's key manager. An address unknown to it can take part
                    // only if the caller passes the public key in hex.
                    pubkeys.push_back(PubKeyFromAddress(spk_man, text));
                }
                // BIP67 defines its order for compressed keys only. Testing right after the append
                // means back() is the key just read, so the error can quote the caller's own text
                // for it, whichever form that had.
                if (sort && !pubkeys.back().IsCompressed()) {
                    throw std::runtime_error(tinyformat::format("Compressed key required for BIP67: %s", text));
                }
            }
            // A null fourth argument keeps the type found so far, be it the option or the wallet
            // default. As this runs after the key loop, a bad key is reported before a bad type in
            // this position.
            type = AddressTypeArgument(request.params[3], type);

            FlatSigningProvider provider;
            CScript redeem_script;
            // Fills `provider` with the scripts the destination depends on and `redeem_script`
            // with the multisig script. The size check and the import below both read
            // provider.script_by_id, so they have to follow this call.
            const CTxDestination dest = MakeMultisigDestination(required, pubkeys, type, provider, redeem_script, sort);

            // Checked for all scripts ahead of the import, so one that is too large leaves the
            // wallet unchanged. A script revealed in a P2SH spend is pushed as a single stack
            // element, so one above this limit could not be spent.
            for (const auto& [id, script] : provider.script_by_id) {
                if (script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
                    throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                             "Unsupported multisig script size for legacy wallet. Upgrade to descriptors "
                                             "to overcome this limitation for p2sh-segwit or bech32 scripts");
                }
            }
            // The scripts and the entry together: a script without its entry is shown nowhere.
            ImportOrFail(
                *pwallet, "addmultisigaddress",
                [&] {
                    for (const auto& [id, script] : provider.script_by_id) {
                        // A script held already is not stored again: its record would be refused
                        // as a duplicate, failing the whole transaction.
                        CScript held;
                        if (spk_man.GetCScript(id, held)) {
                            // Equal ids should mean equal scripts, since the id is derived from
                            // the script. Should they differ, the command stops with an internal
                            // error and does not go on with a script it did not build.
                            CHECK_NONFATAL(held == script);
                            continue;
                        }
                        // Returning false abandons the import, and ImportOrFail reports it with
                        // the message given below. Scripts added earlier in this loop belong to
                        // the same transaction as this one.
                        if (!spk_man.AddCScript(script)) return false;
                    }
                    // The last write decides the outcome of the callback. The entry is made even
                    // when no label was given; it then carries the empty label.
                    return pwallet->SetAddressBookEntry(dest, label, AddressPurpose::SEND);
                },
                "Error importing script into the wallet");

            // Runs after the import because it resolves hashes through spk_man. The output script
            // of a hashed multisig shows only a hash, and the manager can supply the script behind
            // it now that it has been stored.
            const std::unique_ptr<Descriptor> descriptor = InferDescriptorFromScript(ScriptForDestination(dest), spk_man);
            UniValue result{UniValue::VOBJ};
            result.AppendField("address", DestinationToAddress(dest));
            result.AppendField("redeemScript", HexStr(redeem_script));
            result.AppendField("descriptor", descriptor->ToString());
            UniValue warnings{UniValue::VARR};
            // The address type actually built can differ from the one requested, for instance when
            // an uncompressed key rules out segwit. The address is already stored by then, so the
            // caller gets a warning and not an error.
            if (descriptor->GetOutputType() != type) {
                warnings.Append("Unable to make chosen address type, please ensure no uncompressed public keys are present.");
            }
            AppendWarningsField(warnings, result);
            return result;
        }};
}

// Joins two wallet queries: the groups supply the addresses, the balance map supplies the amounts.
// Both are read under one hold of the lock, so no transaction can slip in between them and make
// amounts and groups disagree.
RPCHelpMan listaddressgroupings()
{
    return RPCHelpMan{
        "listaddressgroupings",
        "Lists groups of addresses which have had their common ownership\n"
        "made public by common use as inputs or as the resulting change\n"
        "in past transactions\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::ARR, "", "",
                       {
                           {RPCResult::Type::ARR_FIXED_LENGTH, "", "",
                            {
                                {RPCResult::Type::STR, "address", "The vorlane address"},
                                {RPCResult::Type::AMOUNT, "amount", std::string{"The amount in "} + CURRENCY_UNIT},
                                {RPCResult::Type::STR, "label", /*optional=*/true, "The label"},
                            }},
                       }},
                  }},
        RPCHelpExamples{FormatCliHelpExample("listaddressgroupings", "") + FormatRpcHelpExample("listaddressgroupings", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            // Blocks the caller may have seen are in the reply; the wait needs the lock free.
            pwallet->WaitForChainSync();
            LOCK(pwallet->m_wallet_mutex);

            // Fetched once, ahead of the loops, so each address costs a map lookup and not another
            // pass over the wallet's transactions.
            const std::map<CTxDestination, CAmount> balances = GetAddressBalances(*pwallet);
            UniValue result{UniValue::VARR};
            for (const std::set<CTxDestination>& grouping : GetAddressGroupings(*pwallet)) {
                UniValue group{UniValue::VARR};
                for (const CTxDestination& dest : grouping) {
                    UniValue entry{UniValue::VARR};
                    entry.Append(DestinationToAddress(dest));
                    const auto balance = balances.find(dest);
                    // Grouped addresses need not have a balance: one whose coins have all been
                    // spent still belongs to its group. Such an address is absent from the map and
                    // is listed with amount 0.
                    entry.Append(AmountToUniValue(balance == balances.end() ? 0 : balance->second));
                    // The label is a third element added only when the address book knows the
                    // address, so clients must accept entries of two or three elements. An
                    // unlabelled change address typically gives two.
                    if (const AddressBookEntry* book = pwallet->LookupAddressBookEntry(dest)) entry.Append(book->GetLabel());
                    group.Append(std::move(entry));
                }
                result.Append(std::move(group));
            }
            return result;
        }};
}

} // namespace wallet

/*
 * Brings single keys, addresses and scripts into a wallet, reveals private keys of legacy wallets
 * and replaces their HD seed. An import command reserves a rescan if one is wanted, writes its
 * keys, scripts and labels under the wallet lock, leaves the locked block and then scans the
 * chain. The reservation is declared outside that block so that it lasts until the scan is over.
 * Writes to legacy wallets go through ImportOrFail as one group, while descriptor wallets receive
 * a descriptor text. The dump commands and sethdseed take the wallet lock first and the key
 * store's lock second.
 */
#include <wallet/rpc/backup_import.h>

#include <interfaces/chain.h>
#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/addresstype.h>
#include <script/key.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/sync.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/util.h>
#include <wallet/scan.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>
#include <wallet/walletutil.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

// Marked noreturn so that code after a failed check can rely on the checked condition, and the
// compiler knows that such a branch ends here.
[[noreturn]] void Fail(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

constexpr const char* RESCAN_NOTE{
    "\nNote: This call can take over an hour to complete if rescan is true, during that time, other rpc calls\n"
    "may report that the imported key exists but related transactions are still missing, leading to temporarily "
    "incorrect/bogus balances and unspent outputs until rescan completes.\n"
    "The rescan parameter can be set to false if the key was never used to create transactions. If it is set to "
    "false,\n"
    "but the key was used to create transactions, rescanblockchain needs to be called with the appropriate block "
    "range.\n"
    "Note: Use \"getwalletinfo\" to query the scanning progress.\n"};

constexpr const char* LEGACY_ONLY_NOTE{
    "Note: This command is only compatible with legacy wallets. Use \"importdescriptors\" with \"combo(X)\" for "
    "descriptor wallets.\n"};

RPCArg RescanArg()
{
    return {"rescan", RPCArg::Type::BOOL, RPCArg::Default{true}, "Scan the chain and mempool for wallet transactions."};
}

/** A rescan asked for by argument `index` (absent or null: yes), with its refusals on a pruned
 *  node or a wallet already scanning. The reservation is taken when a rescan is asked for. */
bool ReserveRescanIfAsked(CWallet& wallet, const UniValue& rescan_arg, WalletRescanReserver& reserver)
{
    // Leaving the argument out means a full rescan, matching the default shown in the help; an
    // explicit false is the one way to skip it.
    const bool rescan = rescan_arg.IsNull() || rescan_arg.AsBool();
    if (!rescan) return false;
    // Tested before reserving, so a pruned node is refused without the wallet being marked as
    // scanning. An import with rescan set to false still works there.
    if (wallet.chain().havePrunedBlocks()) Fail(RPC_WALLET_ERROR, "Rescan is disabled when blocks are pruned");
    // One scan at a time may run on a wallet. Reserving before anything is imported means a busy
    // wallet refuses the command outright, rather than keeping the key and then failing to look
    // for its transactions.
    if (!reserver.reserve()) Fail(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
    return true;
}

} // namespace

// Runs once the import itself is finished and does not undo it: an error from here means the key
// or script was taken in but its history may be incomplete. The reserver must already hold its
// reservation, which the import commands here obtain through ReserveRescanIfAsked.
void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t time_begin, bool update)
{
    const int64_t scanned = wallet.RescanFromTime(time_begin, reserver, update);
    // Looked at before the scanned time, so that a scan the user stopped is reported as stopped
    // and not as one that could not read the chain.
    if (wallet.m_abort_rescan) Fail(RPC_MISC_ERROR, "Rescan aborted by user.");
    // The scan returns the time from which it really covered the chain. With time_begin 0, a
    // result of 0 is complete, while any later time means that older blocks were missed.
    if (scanned > time_begin) {
        Fail(RPC_WALLET_ERROR, "Rescan was unable to fully rescan the blockchain. Some transactions may be missing.");
    }
}

RPCHelpMan dumpprivkey()
{
    return RPCHelpMan{
        "dumpprivkey",
        "\nReveals the private key corresponding to 'address'.\n"
        "Then the importprivkey can be used with this output\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The vorlane address for the private key"},
        },
        RPCResult{RPCResult::Type::STR, "key", "The private key"},
        RPCHelpExamples{FormatCliHelpExample("dumpprivkey", "\"myaddress\"") +
                        FormatCliHelpExample("importprivkey", "\"mykey\"") +
                        FormatRpcHelpExample("dumpprivkey", "\"myaddress\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            const LegacyScriptPubKeyMan& spkm = EnsureConstLegacyKeyManagerForRpc(wallet);
            LOCK(wallet.m_wallet_mutex);
            // Wallet lock first, store lock second, the same order as in dumpmasterprivkey and
            // sethdseed. Taking them the other way round in one place could deadlock against the
            // others.
            LOCK(spkm.StoreLock());
            // Checked with the lock held, so the wallet cannot be locked again between this test
            // and the reading of the key.
            EnsureWalletIsUnlockedForRpc(wallet);

            const std::string address = self.Arg<std::string>("address");
            std::string error;
            const CTxDestination dest = AddressToDestination(address, error);
            if (!IsValidDestination(dest)) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Vorlane address");
            const CKeyID key_id = KeyIdForDestination(spkm, dest);
            // A null ID means the address does not come down to one key, as with a multisig
            // script. That gets a different error from a single key whose private half the wallet
            // lacks, tested below.
            if (key_id.IsNull()) Fail(RPC_TYPE_ERROR, "Address does not refer to a key");
            CKey key;
            if (!spkm.GetKey(key_id, key)) Fail(RPC_WALLET_ERROR, "Private key for address " + address + " is not known");
            return EncodeSecret(key);
        }};
}

RPCHelpMan dumpmasterprivkey()
{
    return RPCHelpMan{
        "dumpmasterprivkey",
        "\nReveals the current master private key.\n",
        {},
        RPCResult{RPCResult::Type::STR, "key", "The HD master private key"},
        RPCHelpExamples{FormatCliHelpExample("dumpmasterprivkey", "") + FormatRpcHelpExample("dumpmasterprivkey", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            const LegacyScriptPubKeyMan& spkm = EnsureLegacyKeyManagerForRpc(wallet);
            LOCK(wallet.m_wallet_mutex);
            LOCK(spkm.StoreLock());
            EnsureWalletIsUnlockedForRpc(wallet);

            // The seed is stored as an ordinary private key, and the chain record holds just its
            // ID. A null ID means no HD chain was ever set up, which is told apart from a seed
            // that exists but cannot be fetched.
            const CKeyID seed_id{spkm.ActiveHDChain().seed_id};
            if (seed_id.IsNull()) Fail(RPC_WALLET_ERROR, "Wallet is not a HD wallet.");
            CKey seed;
            if (!spkm.GetKey(seed_id, seed)) Fail(RPC_WALLET_ERROR, "Unable to retrieve HD master private key");
            CExtKey master;
            // The 32 bytes of the seed key serve as BIP32 seed input, so the master key is derived
            // from them and is not the seed key itself. The result is an extended key, whereas
            // sethdseed expects the seed in WIF form; this output cannot be passed to that
            // command.
            master.SetMasterSeed(std::span{seed.data(), 32});
            return EncodeExtendedKey(master);
        }};
}

RPCHelpMan importprivkey()
{
    return RPCHelpMan{
        "importprivkey",
        std::string{"\nAdds a private key (as returned by dumpprivkey) to your wallet. Requires a new wallet backup.\n"
                    "Hint: use importmulti to import more than one private key.\n"} +
            RESCAN_NOTE + LEGACY_ONLY_NOTE,
        {
            {"privkey", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The private key (see dumpprivkey)"},
            {"label", RPCArg::Type::STR, RPCArg::DefaultText{"current label if address exists, otherwise \"\""},
             "An optional label"},
            RescanArg(),
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{"\nDump a private key\n" + FormatCliHelpExample("dumpprivkey", "\"myaddress\"") +
                        "\nImport the private key with rescan\n" + FormatCliHelpExample("importprivkey", "\"mykey\"") +
                        "\nImport using a label and without rescan\n" +
                        FormatCliHelpExample("importprivkey", "\"mykey\" \"testing\" false") +
                        "\nImport using default blank label and without rescan\n" +
                        FormatCliHelpExample("importprivkey", "\"mykey\" \"\" false") + "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("importprivkey", "\"mykey\", \"testing\", false")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            // Refused before the legacy manager is obtained, so a watch-only wallet is left as it
            // was.
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                Fail(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
            }
            const LegacyKeyManagerForCommand legacy{wallet};

            // Declared outside the locked block below so that the reservation outlives it and
            // still covers the rescan at the end.
            WalletRescanReserver reserver{wallet};
            bool rescan{false};
            {
                LOCK(wallet.m_wallet_mutex);
                // An encrypted wallet needs its passphrase entered first, since the new private
                // key has to be encrypted before it can be stored.
                EnsureWalletIsUnlockedForRpc(wallet);
                // The key text is the secret itself; the JSON request holding it cannot be wiped.
                const std::string& secret_text = request.params[0].AsString();
                // Remembered apart from the label's text, because an empty label that was given
                // and no label at all act differently: the first overwrites an existing label with
                // "", the second leaves it alone.
                const bool label_given = !request.params[1].IsNull();
                const std::string label = LabelFromRpcValue(request.params[1]);
                rescan = ReserveRescanIfAsked(wallet, request.params[2], reserver);

                const CKey key = DecodeSecret(secret_text);
                // Nothing has been written yet, so a bad key costs no more than the rescan
                // reservation.
                if (!key.IsValid()) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
                const CPubKey pubkey = key.GetPubKey();
                CHECK_NONFATAL(key.VerifyPubKey(pubkey));
                const CKeyID id = pubkey.GetID();

                // Cached amounts were worked out without the new key. Outputs the wallet did not
                // count before may now be its own, so the caches have to be recomputed.
                wallet.InvalidateTxCaches();
                // The key's own destinations as this command has always labelled them: the key
                // hash, and for a compressed key also its witness forms, native and P2SH-wrapped.
                std::vector<CTxDestination> destinations{PKHash{pubkey}};
                // Version 0 witness outputs are meant for compressed keys, so an uncompressed key
                // gets one destination and a compressed key three.
                if (pubkey.IsCompressed()) {
                    destinations.emplace_back(WitnessV0KeyHash{pubkey});
                    destinations.emplace_back(ScriptHash{ScriptForDestination(WitnessV0KeyHash{pubkey})});
                }
                // The key, its script and its labels together: a key without its entries would
                // be shown nowhere, with its label lost.
                ImportOrFail(
                    wallet, "importprivkey",
                    [&] {
                        // Thread safety analysis does not carry a held lock into a lambda. The
                        // assertion states it again for the compiler, and checks it at run time in
                        // debug builds.
                        AssertLockHeld(wallet.m_wallet_mutex);
                        for (const CTxDestination& dest : destinations) {
                            // A label that was given is written to each destination. Without one,
                            // just the destinations missing from the address book get an entry,
                            // with an empty label: if the P2PKH form is already labelled "rent",
                            // it keeps that label while the two witness forms are added.
                            if ((label_given || !wallet.LookupAddressBookEntry(dest)) &&
                                !wallet.SetAddressBookEntry(dest, label, AddressPurpose::RECEIVE)) {
                                return false;
                            }
                        }
                        // The key's age is unknown, so its timestamp is set to 1, one second after
                        // the Unix epoch and before any block. A later scan that goes by key age
                        // will then not skip early blocks.
                        if (!wallet.ImportPrivKeyList({{id, key}}, /*timestamp=*/1)) return false;
                        // A script held already is skipped, which is no failure.
                        return !pubkey.IsCompressed() ||
                               wallet.ImportScriptList({ScriptForDestination(WitnessV0KeyHash{id})}, /*timestamp=*/0);
                    },
                    "Error adding key to wallet");
            }
            // Runs with the wallet lock released, since a scan of the whole chain can take hours
            // and would otherwise block every other command on this wallet.
            if (rescan) RescanAfterImport(wallet, reserver, /*time_begin=*/0, /*update=*/true);
            return UniValue{};
        }};
}

RPCHelpMan importpubkey()
{
    return RPCHelpMan{
        "importpubkey",
        std::string{"\nAdds a public key (in hex) that can be watched as if it were in your wallet but cannot be "
                    "used to spend. Requires a new wallet backup.\n"
                    "Hint: use importmulti to import more than one public key.\n"} +
            RESCAN_NOTE + LEGACY_ONLY_NOTE,
        {
            {"pubkey", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The hex-encoded public key"},
            {"label", RPCArg::Type::STR, RPCArg::Default{""}, "An optional label"},
            RescanArg(),
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{"\nImport a public key with rescan\n" + FormatCliHelpExample("importpubkey", "\"mypubkey\"") +
                        "\nImport using a label without rescan\n" +
                        FormatCliHelpExample("importpubkey", "\"mypubkey\" \"testing\" false") +
                        "\nAs a JSON-RPC call\n" + FormatRpcHelpExample("importpubkey", "\"mypubkey\", \"testing\", false")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            const LegacyKeyManagerForCommand legacy{wallet};
            const std::string label = LabelFromRpcValue(request.params[1]);

            WalletRescanReserver reserver{wallet};
            // Reserved before the key is parsed, so on a busy wallet or a pruned node that refusal
            // is reported first, even if the key text is also malformed.
            const bool rescan = ReserveRescanIfAsked(wallet, request.params[2], reserver);
            // Only a public key is handled here, so neither an unlocked wallet nor enabled private
            // keys are asked for, unlike in importprivkey.
            const CPubKey pubkey = ParsePubKeyHex(request.params[0].AsString());
            {
                LOCK(wallet.m_wallet_mutex);
                std::set<CScript> scripts;
                // One key can be paid through several kinds of output script, and each has to be
                // watched separately. The set drops duplicates and gives the scripts a fixed
                // order.
                for (const CTxDestination& dest : DestinationsForKey(pubkey)) scripts.insert(ScriptForDestination(dest));
                wallet.InvalidateTxCaches();
                // The scripts, the key and the labels together: either store failing alone would
                // leave a key the wallet says it watches but does not.
                ImportOrFail(
                    wallet, "importpubkey",
                    [&] {
                        AssertLockHeld(wallet.m_wallet_mutex);
                        // The scripts are what the wallet matches outputs against; the public key,
                        // stored next, is what lets it work out how they would be spent. That is
                        // why solving data is announced for the scripts, and the && skips the key
                        // if they could not be stored.
                        return wallet.ImportScriptPubKeyList(label, scripts, /*have_solving_data=*/true,
                                                             /*apply_label=*/true, /*timestamp=*/1) &&
                               wallet.ImportPubKeyList({{pubkey.GetID(), false}}, {{pubkey.GetID(), pubkey}},
                                                       /*key_origins=*/{}, /*add_keypool=*/false, /*timestamp=*/1);
                    },
                    "Error adding address to wallet");
            }
            if (rescan) {
                RescanAfterImport(wallet, reserver, /*time_begin=*/0, /*update=*/true);
                // The scan may have turned up wallet transactions that are not in a block. They
                // are offered to the node's own mempool again without being announced to peers, so
                // that their state is current.
                wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
            }
            return UniValue{};
        }};
}

RPCHelpMan importaddress()
{
    return RPCHelpMan{
        "importaddress",
        std::string{"\nAdds an address or script (in hex) that can be watched as if it were in your wallet but "
                    "cannot be used to spend. Requires a new wallet backup.\n"} +
            RESCAN_NOTE +
            "If you have the full public key, you should call importpubkey instead of this.\n"
            "Hint: use importmulti to import more than one address.\n"
            "\nNote: If you import a non-standard raw script in hex form, outputs sending to it will be treated\n"
            "as change, and not show up in many RPCs.\n"
            "Note: For descriptor wallets, this command will create new descriptor/s, and only works if the wallet has "
            "private keys disabled.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The Vorlane address (or hex-encoded script)"},
            {"label", RPCArg::Type::STR, RPCArg::Default{""}, "An optional label"},
            RescanArg(),
            {"p2sh", RPCArg::Type::BOOL, RPCArg::Default{false}, "Add the P2SH version of the script as well"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{"\nImport an address with rescan\n" + FormatCliHelpExample("importaddress", "\"myaddress\"") +
                        "\nImport using a label without rescan\n" +
                        FormatCliHelpExample("importaddress", "\"myaddress\" \"testing\" false") +
                        "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("importaddress", "\"myaddress\", \"testing\", false")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            const bool descriptors = wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS);
            // Optional because the two wallet kinds part here: a legacy wallet needs its key
            // manager for the length of the command, while a descriptor wallet must not be given
            // one.
            std::optional<LegacyKeyManagerForCommand> legacy;
            if (!descriptors) {
                legacy.emplace(wallet);
            } else if (!wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                // A descriptor wallet is either able to sign or purely watching. Adding a watched
                // address to one with private keys would mix coins it can spend with coins it
                // cannot.
                Fail(RPC_WALLET_ERROR, "Cannot import address in wallet with private keys enabled. Create wallet with "
                                       "no private keys to watch specific addresses/scripts");
            }
            const std::string label = LabelFromRpcValue(request.params[1]);
            WalletRescanReserver reserver{wallet};
            const bool rescan = ReserveRescanIfAsked(wallet, request.params[2], reserver);
            // Absent and null both mean false here, the opposite of the rescan argument, where
            // they mean true.
            const bool p2sh = !request.params[3].IsNull() && request.params[3].AsBool();

            {
                LOCK(wallet.m_wallet_mutex);
                const std::string& text = request.params[0].AsString();
                std::string error;
                // The text is tried as an address first and as hex second. A failure here is no
                // error yet, so the decoder's message is not used; the final branch raises its own
                // if both readings fail.
                const CTxDestination dest = AddressToDestination(text, error);
                if (IsValidDestination(dest)) {
                    // An address holds at most a hash of its script, or an already wrapped one, so
                    // there is no script here to wrap in P2SH. The flag makes sense with the hex
                    // form alone.
                    if (p2sh) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Cannot use the p2sh flag with an address - use a script instead");
                    // Bech32m addresses, such as taproot ones, have no support in the legacy key
                    // manager; descriptor wallets can watch them.
                    if (!descriptors && OutputTypeOfDestination(dest) == OutputType::BECH32M) {
                        Fail(RPC_INVALID_ADDRESS_OR_KEY, "Bech32m addresses cannot be imported into legacy wallets");
                    }
                    wallet.InvalidateTxCaches();
                    if (descriptors) {
                        // The address is wrapped into a descriptor that watches precisely this
                        // output: an address A becomes addr(A). Like the legacy path below, which
                        // announces no solving data, it tells the wallet what to match but not how
                        // to spend it.
                        ImportDescriptorText(wallet, "addr(" + text + ")", label);
                    } else {
                        // A script watched in memory that the file does not hold would be gone
                        // after a restart.
                        ImportOrFail(
                            wallet, "importaddress",
                            [&] {
                                AssertLockHeld(wallet.m_wallet_mutex);
                                return wallet.ImportScriptPubKeyList(label, {ScriptForDestination(dest)},
                                                                     /*have_solving_data=*/false,
                                                                     /*apply_label=*/true, /*timestamp=*/1);
                            },
                            "Error adding address to wallet");
                    }
                } else if (IsHexString(text)) {
                    if (descriptors) {
                        if (p2sh) {
                            // A raw() descriptor covers just the script as given. Refusing the
                            // flag is better than ignoring it, since the caller would otherwise
                            // believe that the P2SH address is watched too.
                            Fail(RPC_WALLET_ERROR, "P2SH import feature disabled for descriptors' wallet. Use "
                                                   "'importdescriptors' to specify inner P2SH function");
                        }
                        ImportDescriptorText(wallet, "raw(" + text + ")", label);
                    } else {
                        const std::vector<unsigned char> bytes = ParseHex(text);
                        const CScript script(bytes.begin(), bytes.end());
                        // Starts with the bare script S. With p2sh set, the set becomes S and
                        // P2SH(S) by the time it is handed over for watching, so payments to
                        // either form are seen.
                        std::set<CScript> scripts{script};
                        ImportOrFail(
                            wallet, "importaddress",
                            [&] {
                                AssertLockHeld(wallet.m_wallet_mutex);
                                // A script too large to be redeemed is still watched: only a
                                // write the file refuses, which fails the whole import, matters.
                                wallet.ImportScriptList(scripts, /*timestamp=*/0);
                                // Added after the script list was stored, because the step above
                                // keeps scripts that can be looked up by their hash to redeem an
                                // output. S belongs there; its P2SH wrapping is just an output
                                // script to watch.
                                if (p2sh) scripts.insert(ScriptForDestination(ScriptHash{script}));
                                return wallet.ImportScriptPubKeyList(label, scripts, /*have_solving_data=*/false,
                                                                     /*apply_label=*/true, /*timestamp=*/1);
                            },
                            "Error adding address to wallet");
                    }
                } else {
                    Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Vorlane address or script");
                }
            }
            // By now the inner block has ended and the wallet lock is free, so other commands can
            // run during the scan; they may see the new address before its transactions have been
            // found.
            if (rescan) {
                RescanAfterImport(wallet, reserver, /*time_begin=*/0, /*update=*/true);
                wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
            }
            return UniValue{};
        }};
}

RPCHelpMan sethdseed()
{
    return RPCHelpMan{
        "sethdseed",
        "\nSet or generate a new HD wallet seed. Non-HD wallets will not be upgraded to being a HD wallet. Wallets "
        "that are already\n"
        "HD will have a new HD seed set so that new keys added to the keypool will be derived from this new seed.\n"
        "\nNote that you will need to MAKE A NEW BACKUP of your wallet after setting the HD wallet seed." +
            HELP_REQUIRING_PASSPHRASE + "Note: This command is only compatible with legacy wallets.\n",
        {
            {"newkeypool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to flush old unused addresses, including change addresses, from the keypool and regenerate it.\n"
             "If true, the next address from getnewaddress and change address from getrawchangeaddress will be from "
             "this new seed.\n"
             "If false, addresses (including change addresses if the wallet already had HD Chain Split enabled) from "
             "the existing\n"
             "keypool will be used until it has been depleted."},
            {"seed", RPCArg::Type::STR, RPCArg::DefaultText{"random seed"},
             "The WIF private key to use as the new HD seed.\n"
             "The seed value can be retrieved using the dumpwallet command. It is the private key marked hdseed=1"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("sethdseed", "") + FormatCliHelpExample("sethdseed", "false") +
                        FormatCliHelpExample("sethdseed", "true \"wifkey\"") +
                        FormatRpcHelpExample("sethdseed", "true, \"wifkey\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            // Held from the manager's making to its end: no other command may meet a manager
            // this one drops again.
            LOCK(wallet.m_wallet_mutex);
            const LegacyKeyManagerForCommand legacy{wallet};
            // Valid only as long as the legacy object above lives, which is why that object is a
            // named local and not a temporary.
            LegacyScriptPubKeyMan& spkm = legacy.Get();
            if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                Fail(RPC_WALLET_ERROR, "Cannot set a HD seed to a wallet with private keys disabled");
            }
            // Taken after the manager was obtained, so it is released before the manager can go
            // away: locals are destroyed in reverse order, first this lock, then the manager's
            // holder, then the wallet lock.
            LOCK(spkm.StoreLock());
            // The wallet's format version decides whether an HD chain can be recorded at all. An
            // older wallet has to be upgraded explicitly, and setting a seed does not do it on the
            // side.
            if (!wallet.CanSupportFeature(FEATURE_HD_CHAIN)) {
                Fail(RPC_WALLET_ERROR, "Cannot set an HD seed on a non-HD wallet. Use the upgradewallet RPC in order "
                                       "to upgrade a non-HD wallet to HD");
            }
            EnsureWalletIsUnlockedForRpc(wallet);
            const bool flush_key_pool = request.params[0].IsNull() || request.params[0].AsBool();

            // The key lives in locked memory and is wiped when it goes out of scope.
            CKey key;
            if (request.params[1].IsNull()) {
                // The argument asks for a compressed key, the form that new HD seeds use.
                key = GenerateRandomKey(true);
            } else {
                key = DecodeSecret(request.params[1].AsString());
                if (!key.IsValid()) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
                CKey other_form;
                // The same secret with the other public key encoding. Key IDs are hashes of the
                // encoded public key, so one secret has two IDs, and a lookup by just one would
                // miss a key that was stored in its other form.
                other_form.SetSecret(std::span{key.begin(), key.end()}, !key.IsCompressed());
                // Reusing a key the wallet already holds is refused for given seeds alone; a
                // freshly generated one needs no such test, as a collision is out of the question
                // in practice.
                if (spkm.HaveKey(key.GetPubKey().GetID()) || spkm.HaveKey(other_form.GetPubKey().GetID())) {
                    Fail(RPC_INVALID_ADDRESS_OR_KEY, "Already have this key (either as an HD seed or as a loose private key)");
                }
            }
            // The new keys lower the birth time as they are made; the file keeps it if they are not
            // taken.
            const int64_t birth_time = wallet.m_birth_time.load();
            // Stays false if the call below throws, so a write failure reported by exception and
            // one reported by return value both end in the same error after the try block.
            bool replaced = false;
            try {
                replaced = spkm.ReplaceHDSeed(key, flush_key_pool);
            } catch (const std::runtime_error&) {
                // Undone before deciding whether to rethrow, so the birth time in memory agrees
                // with the file on either way out. When the exception is swallowed, the block
                // below restores the same value once more, which changes nothing.
                wallet.RestoreBirthTime(birth_time);
                // A write the file refused, wherever it came in the change: the answer is the
                // file's reason, not the step that met it. Anything else is not the disk's.
                if (!wallet.GetDatabase().HasWriteFailure()) throw;
            }
            if (!replaced) {
                wallet.RestoreBirthTime(birth_time);
                Fail(RPC_WALLET_ERROR, "Error: " + wallet.GetDatabase().WriteFailureText());
            }
            return UniValue{};
        }};
}

} // namespace wallet

// The single-key commands of legacy wallets through the wallet command table, over in-process
// legacy SQLite wallets (the loader's own set-up without the descriptor flag) on a scripted chain,
// with a database whose writes of one record type can be made to fail.

#include <wallet/rpc/backup_import.h>

#include <common/args.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <rpc/server.h>
#include <script/descriptor_checksum.h>
#include <script/key.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <script/script.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_legacy_rpc.h>
#include <test/util/wallet_scripted_chain.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/hex.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/scan.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb_records.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using test::Json;
using test::WalletRpcLegacy;
using wallet::CWallet;

/** How an import answers when the file does not take one of its writes. */
const std::string UNWRITTEN{"-4 Error: Unable to write the database file "};

// The first arguments that fail and the order of the refusals are the point here. Four wallets
// each stop the commands at a different stage: wrong wallet type, locked keys, no HD seed, and a
// full success on "hd".
TEST_F(WalletRpcLegacy, KeyDumps)
{
    const std::shared_ptr<CWallet> hd = Open("hd", 0);
    Open("blank", wallet::WALLET_FLAG_BLANK_WALLET);
    const std::shared_ptr<CWallet> descriptors = Open("desc", wallet::WALLET_FLAG_DESCRIPTORS);
    const std::shared_ptr<CWallet> locked = Open("locked", 0);
    // rfind with position 0 can match only at the start, so this is a prefix test and the wording
    // after the semicolon stays free. Nothing unlocks the wallet afterwards, which the "locked"
    // rows below depend on.
    ASSERT_EQ(Outcome("encryptwallet", "[\"pass\"]", "locked").rfind("\"wallet encrypted;", 0), 0u);

    // The expected extended key is rebuilt from the wallet's own seed key: its 32 secret bytes are
    // the master seed. dumpmasterprivkey must give back exactly this root, not a key derived below
    // it.
    CExtKey master;
    const CKey seed = SeedKey(*hd);
    master.SetMasterSeed(std::span{seed.data(), 32});
    const CKey known = GenerateRandomKey();
    {
        // The key enters through the wallet object and not through importprivkey, so the dump rows
        // do not depend on that command working.
        LOCK(hd->m_wallet_mutex);
        ASSERT_TRUE(hd->ImportPrivKeyList({{known.GetPubKey().GetID(), known}}, 1));
    }
    std::string mldsa;
    {
        // Only a well-formed address of a type that leads to no dumpable key can reach the -3
        // reply. One that does not parse would stop earlier, at -5.
        const auto dest = descriptors->NewReceiveDestination(OutputType::MLDSA87, "");
        ASSERT_TRUE(dest);
        mldsa = DestinationToAddress(*dest);
    }
    const std::string known_address = DestinationToAddress(WitnessV0KeyHash{known.GetPubKey()});
    // The private half is thrown away at once, so the address parses and names a key hash, yet no
    // wallet here can hold its key. That separates "not known" from the two address errors.
    const std::string foreign_address = DestinationToAddress(PKHash{GenerateRandomKey().GetPubKey()});
    const std::string unlock = "-13 Error: Please enter the wallet passphrase with walletpassphrase first.";
    const std::string legacy_only = "-4 Only legacy wallets are supported by this command";

    struct Case {
        std::string method, params, wallet, expected;
    };
    // "nonsense" appears twice on purpose. On the locked wallet it gives the passphrase error, on
    // the open one the address error, so the lock is checked before the address is read. The last
    // two rows reach one key by its witness address and by its plain key hash, and both must
    // return the same secret.
    const std::vector<Case> cases{
        {"dumpmasterprivkey", "[]", "desc", legacy_only},
        {"dumpmasterprivkey", "[]", "locked", unlock},
        {"dumpmasterprivkey", "[]", "blank", "-4 Wallet is not a HD wallet."},
        {"dumpmasterprivkey", "[]", "hd", "\"" + EncodeExtendedKey(master) + "\""},
        {"dumpprivkey", Quoted(known_address), "desc", legacy_only},
        {"dumpprivkey", Quoted("nonsense"), "locked", unlock},
        {"dumpprivkey", Quoted("nonsense"), "hd", "-5 Invalid Vorlane address"},
        {"dumpprivkey", Quoted(mldsa), "hd", "-3 Address does not refer to a key"},
        {"dumpprivkey", Quoted(foreign_address), "hd", "-4 Private key for address " + foreign_address + " is not known"},
        {"dumpprivkey", Quoted(known_address), "hd", "\"" + EncodeSecret(known) + "\""},
        {"dumpprivkey", Quoted(DestinationToAddress(PKHash{known.GetPubKey()})), "hd", "\"" + EncodeSecret(known) + "\""},
    };
    // Outcome gives a failure as its code, a space and the message, and a success as serialized
    // JSON. This is why the dumped strings are expected inside quotes.
    for (const Case& c : cases) EXPECT_EQ(Outcome(c.method, c.params, c.wallet), c.expected) << c.method << " " << c.params << " " << c.wallet;
}

// Follows the labels through a first import, a second import of the same key and an uncompressed
// key, then goes through the refusals. The rescan is switched off except where the rescan itself
// is what is refused.
TEST_F(WalletRpcLegacy, ImportPrivateKeysLabelTheirDestinations)
{
    const std::shared_ptr<CWallet> w = Open("w", 0);
    const CKey compressed = GenerateRandomKey(true);
    const CKey uncompressed = GenerateRandomKey(false);
    const CPubKey pub = compressed.GetPubKey();
    // A compressed key has these three destinations: plain key hash, witness key hash, and the
    // witness program wrapped in a script hash. An import has to label each one.
    const CTxDestination pkh{PKHash{pub}}, wpkh{WitnessV0KeyHash{pub}};
    const CTxDestination sh{ScriptHash{ScriptForDestination(WitnessV0KeyHash{pub})}};

    // A label already on one destination stays when no label is given.
    {
        LOCK(w->m_wallet_mutex);
        w->SetAddressBookEntry(wpkh, "kept", wallet::AddressPurpose::RECEIVE);
    }
    EXPECT_EQ(Outcome("importprivkey", "[\"" + EncodeSecret(compressed) + "\", null, false]", "w"), "null");
    // Label puts a label in single quotes and answers "none" when the address has no entry. The
    // expected text is therefore three pieces in a row: '' for pkh, 'kept' for wpkh and '' for sh.
    // The two that had no label get an empty one instead of staying absent.
    EXPECT_EQ(Label(*w, pkh) + Label(*w, wpkh) + Label(*w, sh), "'''kept'''");
    // Importing a key the wallet already holds is no error, and a label that is given replaces
    // what was there, "kept" included.
    EXPECT_EQ(Outcome("importprivkey", "[\"" + EncodeSecret(compressed) + "\", \"new\", false]", "w"), "null");
    EXPECT_EQ(Label(*w, pkh) + Label(*w, wpkh) + Label(*w, sh), "'new''new''new'");
    // A script hash does not reveal a key by itself. The wallet has to find the script behind it
    // first and then the key hash inside that script.
    EXPECT_EQ(Outcome("dumpprivkey", Quoted(DestinationToAddress(sh)), "w"), "\"" + EncodeSecret(compressed) + "\"")
        << "the witness script became known";

    const CPubKey upub = uncompressed.GetPubKey();
    EXPECT_EQ(Outcome("importprivkey", "[\"" + EncodeSecret(uncompressed) + "\", \"u\", false]", "w"), "null");
    // Witness version 0 key hashes require compressed keys, so an uncompressed key is labelled at
    // its plain key hash alone. "none" differs from an empty label here: the witness address must
    // have no entry at all.
    EXPECT_EQ(Label(*w, PKHash{upub}) + Label(*w, WitnessV0KeyHash{upub}), "'u'none");
    {
        LOCK(w->m_wallet_mutex);
        EXPECT_EQ(w->IsMineScript(ScriptForDestination(PKHash{upub})), wallet::ISMINE_SPENDABLE);
    }

    Open("desc", wallet::WALLET_FLAG_DESCRIPTORS);
    Open("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // The same valid key goes to both unsuitable wallets with the rescan off, so the reply can
    // only come from the kind of wallet.
    const std::string params = "[\"" + EncodeSecret(compressed) + "\", \"\", false]";
    EXPECT_EQ(Outcome("importprivkey", params, "desc"), "-4 Only legacy wallets are supported by this command");
    EXPECT_EQ(Outcome("importprivkey", params, "watch"),
              "-4 Cannot import private keys to a wallet with private keys disabled");
    // Dropping the first character spoils the encoding while leaving text that still looks like a
    // key.
    EXPECT_EQ(Outcome("importprivkey", "[\"" + EncodeSecret(compressed).substr(1) + "\"]", "w"),
              "-5 Invalid private key encoding");
    m_chain.pruned = true;
    EXPECT_EQ(Outcome("importprivkey", params, "w"), "null") << "no rescan, so pruning does not matter";
    // Without its third argument the command rescans, and that alone turns the success just above
    // into a refusal.
    EXPECT_EQ(Outcome("importprivkey", "[\"" + EncodeSecret(compressed) + "\"]", "w"),
              "-4 Rescan is disabled when blocks are pruned");
}

TEST_F(WalletRpcLegacy, ImportPublicKeys)
{
    // Open fills this pointer with the store under the wallet, so writes of one record type can be
    // made to fail while the wallet stays loaded.
    test::FaultyDatabase* db{nullptr};
    const std::shared_ptr<CWallet> w = Open("w", 0, &db);
    const CPubKey compressed = GenerateRandomKey(true).GetPubKey();
    const CPubKey uncompressed = GenerateRandomKey(false).GetPubKey();
    // Takes the wallet lock for one question and releases it on return, so no lock of the test is
    // held while a command runs.
    const auto mine = [&](const CTxDestination& dest) {
        LOCK(w->m_wallet_mutex);
        return w->IsMineScript(ScriptForDestination(dest));
    };

    EXPECT_EQ(Outcome("importpubkey", "[\"" + HexStr(compressed) + "\", \"watched\"]", "w"), "null");
    EXPECT_EQ(mine(WitnessV0KeyHash{compressed}), wallet::ISMINE_WATCH_ONLY);
    // Unlike importprivkey, this command watches a single destination per key: the witness one for
    // a compressed key and the plain key hash for an uncompressed one.
    EXPECT_EQ(mine(PKHash{compressed}), wallet::ISMINE_NO) << "only the key's one destination";
    EXPECT_EQ(Label(*w, WitnessV0KeyHash{compressed}), "'watched'");
    EXPECT_EQ(Outcome("importpubkey", "[\"" + HexStr(uncompressed) + "\", \"\", false]", "w"), "null");
    EXPECT_EQ(mine(PKHash{uncompressed}), wallet::ISMINE_WATCH_ONLY);
    EXPECT_EQ(Outcome("importpubkey", "[\"" + HexStr(compressed) + "\", \"\", false]", "w"), "null") << "again";

    // The refusals that come before the key is read.
    const std::string bad = "[\"zz\"]";
    // The same unreadable key is sent each time, so the reply tells which check came first. With
    // nothing else wrong it is the hex error; a running rescan, a pruned chain or a descriptor
    // wallet each take its place.
    EXPECT_EQ(Outcome("importpubkey", bad, "w"), "-5 Pubkey \"zz\" must be a hex string");
    {
        // The reservation lasts until the end of this block. If it lived longer, the pruning check
        // and the later commands that rescan would meet it as well.
        wallet::WalletRescanReserver other{*w};
        ASSERT_TRUE(other.reserve());
        EXPECT_EQ(Outcome("importpubkey", bad, "w"), "-4 Wallet is currently rescanning. Abort existing rescan or wait.");
    }
    m_chain.pruned = true;
    EXPECT_EQ(Outcome("importpubkey", bad, "w"), "-4 Rescan is disabled when blocks are pruned");
    m_chain.pruned = false;
    EXPECT_EQ(Outcome("importpubkey", "[\"" + HexStr(compressed) + "\", \"*\"]", "w"), "-11 Invalid label name");

    // A store that fails is an error naming the write, not a success, and neither the file nor
    // memory watches anything more.
    const CPubKey third = GenerateRandomKey(true).GetPubKey();
    // Earlier imports have already written records of this type, so the count is taken as a
    // baseline and compared, not expected to be zero.
    const size_t watched = db->log.CountRecordWrites("watchs");
    db->fail_type = "watchs";
    const std::string refused = Outcome("importpubkey", "[\"" + HexStr(third) + "\", \"\", false]", "w");
    EXPECT_EQ(refused.rfind(UNWRITTEN, 0), 0u) << refused;
    db->fail_type.clear();
    EXPECT_EQ(db->log.CountRecordWrites("watchs"), watched);
    // Goes through every destination of the key and not just the one the command would have added,
    // so a half-finished import cannot hide behind another address form.
    for (const CTxDestination& dest : DestinationsForKey(third)) {
        EXPECT_EQ(mine(dest), wallet::ISMINE_NO) << DestinationToAddress(dest);
    }

    Open("desc", wallet::WALLET_FLAG_DESCRIPTORS);
    EXPECT_EQ(Outcome("importpubkey", bad, "desc"), "-4 Only legacy wallets are supported by this command");
}

TEST_F(WalletRpcLegacy, RescanAfterImportReportsTheAbortFirst)
{
    const std::shared_ptr<CWallet> w = Open("w", 0);
    // Calls RescanAfterImport directly and turns what it throws into text; an empty result prints
    // as "null". Each run makes its own reserver, which frees the reservation on return, so the
    // following run can reserve again.
    const auto rescan = [&] {
        return test::Outcome([&] {
            wallet::WalletRescanReserver reserver{*w};
            if (!reserver.reserve()) throw std::runtime_error("not reserved");
            wallet::RescanAfterImport(*w, reserver, 0, true);
            return UniValue{};
        });
    };
    EXPECT_EQ(rescan(), "null");
    // The entry stays in the set for the rest of the test, so the last run meets both troubles:
    // block 5 cannot be read, and reading block 8 raises the abort flag. By then the failure has
    // already happened, yet the abort error is the one expected.
    m_chain.unreadable.insert(5);
    EXPECT_EQ(rescan(), "-4 Rescan was unable to fully rescan the blockchain. Some transactions may be missing.");
    // Aborted after the unreadable block: only the abort is told.
    m_chain.on_read = [&](const uint256& hash) {
        if (hash == m_chain.active.at(8)) w->m_abort_rescan = true;
    };
    EXPECT_EQ(rescan(), "-1 Rescan aborted by user.");
}

TEST_F(WalletRpcLegacy, ImportAddresses)
{
    test::FaultyDatabase* db{nullptr};
    test::FaultyDatabase* watch_db{nullptr};
    const std::shared_ptr<CWallet> legacy = Open("legacy", 0, &db);
    // A descriptor wallet takes addresses to watch only when it has no private keys. That is why
    // "desc", which has them, is refused below while this one goes through the same loop as the
    // legacy wallet.
    const std::shared_ptr<CWallet> watch = Open(
        "watch",
        wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_BLANK_WALLET,
        &watch_db);
    Open("desc", wallet::WALLET_FLAG_DESCRIPTORS);
    const CTxDestination dest{WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}};
    const std::string address = DestinationToAddress(dest);
    // OP_TRUE is the single byte 0x51, so its hex form is "51". The descriptor wallet later lists
    // the same script as raw(51).
    const CScript script = CScript{} << OP_TRUE;

    EXPECT_EQ(Outcome("importaddress", "[\"" + address + "\", \"a\", false]", "desc"),
              "-4 Cannot import address in wallet with private keys enabled. Create wallet with no private keys to "
              "watch specific addresses/scripts");
    for (const std::string name : {"legacy", "watch"}) {
        // The fourth argument asks for the script's P2SH form too. An address has no script to
        // wrap, so the flag is refused with it, on both kinds of wallet.
        EXPECT_EQ(Outcome("importaddress", "[\"" + address + "\", \"a\", false, true]", name),
                  "-5 Cannot use the p2sh flag with an address - use a script instead");
        EXPECT_EQ(Outcome("importaddress", "[\"not hex\", \"a\", false]", name), "-5 Invalid Vorlane address or script");
        EXPECT_EQ(Outcome("importaddress", "[\"" + address + "\", \"a\", false]", name), "null");
        EXPECT_EQ(Label(name == "legacy" ? *legacy : *watch, dest), "'a'");
    }
    EXPECT_EQ(Outcome("importaddress", "[\"" + HexStr(script) + "\", \"\", false, true]", "watch"),
              "-4 P2SH import feature disabled for descriptors' wallet. Use 'importdescriptors' to specify inner P2SH "
              "function");
    EXPECT_EQ(Outcome("importaddress", "[\"" + HexStr(script) + "\", \"\", false, true]", "legacy"), "null");
    {
        LOCK(legacy->m_wallet_mutex);
        EXPECT_EQ(legacy->IsMineScript(script), wallet::ISMINE_WATCH_ONLY);
        // One import with the flag makes two scripts watched: the bare one, checked above, and the
        // output paying its script hash.
        EXPECT_EQ(legacy->IsMineScript(ScriptForDestination(ScriptHash{script})), wallet::ISMINE_WATCH_ONLY);
    }
    EXPECT_EQ(Outcome("importaddress", "[\"" + HexStr(script) + "\", \"\", false]", "watch"), "null");
    // A watch store that fails is an error on the legacy side too, and memory watches nothing
    // the file does not.
    const CTxDestination unwatched{PKHash{GenerateRandomKey().GetPubKey()}};
    const auto watches = [&](const CScript& watched) {
        LOCK(legacy->m_wallet_mutex);
        return legacy->IsMineScript(watched) != wallet::ISMINE_NO;
    };
    db->fail_type = "watchs";
    // The two pairs take the command's two input forms, an address and a raw script in hex. 0x52
    // is OP_2, so the second script differs from the one already watched, and neither may be
    // watched after the failed write.
    for (const auto& [param, watched] : {std::pair{DestinationToAddress(unwatched), ScriptForDestination(unwatched)},
                                         std::pair{std::string{"52"}, CScript{} << OP_2}}) {
        const std::string refused = Outcome("importaddress", "[\"" + param + "\", \"\", false]", "legacy");
        EXPECT_EQ(refused.rfind(UNWRITTEN, 0), 0u) << param << ": " << refused;
        EXPECT_FALSE(watches(watched)) << param;
    }
    db->fail_type.clear();
    // So is a label the file does not take, on either side, and the address shows none.
    const CTxDestination unlabelled{WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}};
    const std::string unlabelled_text = DestinationToAddress(unlabelled);
    // Now the failing record is the label, not the watched script. The legacy wallet must still
    // not watch the address afterwards, so the import succeeds or fails as a whole.
    db->fail_type = watch_db->fail_type = "name";
    const std::string unnamed = Outcome("importaddress", "[\"" + unlabelled_text + "\", \"b\", false]", "legacy");
    EXPECT_EQ(unnamed.rfind(UNWRITTEN, 0), 0u) << unnamed;
    EXPECT_FALSE(watches(ScriptForDestination(unlabelled)));
    const std::string refused = Outcome("importaddress", "[\"" + unlabelled_text + "\", \"b\", false]", "watch");
    // The descriptor wallet wraps the storage error in its own message, naming the addr()
    // descriptor with its checksum. The comparison stops before the file name, which depends on
    // the temporary directory.
    EXPECT_EQ(refused.rfind("-4 Could not add descriptor '" +
                                AppendDescriptorChecksum("addr(" + unlabelled_text + ")") +
                                "': Unable to write the database file ",
                            0),
              0u)
        << refused;
    db->fail_type = watch_db->fail_type = "";
    EXPECT_EQ(Label(*legacy, unlabelled), "none");
    EXPECT_EQ(Label(*watch, unlabelled), "none");
    const std::string listing = Outcome("listdescriptors", "[]", "watch");
    // Each search ends at the "#", so the descriptor is pinned but its checksum is not.
    EXPECT_NE(listing.find("\"desc\":\"addr(" + address + ")#"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"desc\":\"raw(51)#"), std::string::npos) << listing;
}

TEST_F(WalletRpcLegacy, SetHdSeed)
{
    const std::shared_ptr<CWallet> w = Open("w", 0);
    Open("desc", wallet::WALLET_FLAG_DESCRIPTORS);
    Open("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const CKey seed = SeedKey(*w);
    CKey other_form;
    // The same 32 secret bytes with the compression flag reversed serialize to another public key
    // and so have another key id. A lookup under one id alone would miss that this seed is already
    // held.
    other_form.SetSecret(std::span{seed.begin(), seed.end()}, !seed.IsCompressed());
    const std::string held = "-5 Already have this key (either as an HD seed or as a loose private key)";

    EXPECT_EQ(Outcome("sethdseed", "[]", "desc"), "-4 Only legacy wallets are supported by this command");
    // The key sent here is valid and new, so only the wallet's disabled private keys can cause the
    // refusal.
    EXPECT_EQ(Outcome("sethdseed", "[true, \"" + EncodeSecret(GenerateRandomKey()) + "\"]", "watch"),
              "-4 Cannot set a HD seed to a wallet with private keys disabled");
    EXPECT_EQ(Outcome("sethdseed", "[true, \"nonsense\"]", "w"), "-5 Invalid private key");
    EXPECT_EQ(Outcome("sethdseed", "[true, \"" + EncodeSecret(seed) + "\"]", "w"), held);
    EXPECT_EQ(Outcome("sethdseed", "[true, \"" + EncodeSecret(other_form) + "\"]", "w"), held) << "the other compression form";

    const uint160 before = Legacy(*w).ActiveHDChain().seed_id;
    // With no arguments the command makes a seed itself, so the test can only ask that the active
    // id changed. With a chosen key the id is known beforehand: the hash of that key's public key.
    EXPECT_EQ(Outcome("sethdseed", "[]", "w"), "null");
    const uint160 after = Legacy(*w).ActiveHDChain().seed_id;
    EXPECT_NE(before, after);
    const CKey chosen = GenerateRandomKey();
    EXPECT_EQ(Outcome("sethdseed", "[false, \"" + EncodeSecret(chosen) + "\"]", "w"), "null");
    EXPECT_EQ(Legacy(*w).ActiveHDChain().seed_id, uint160{chosen.GetPubKey().GetID()});
    // Two seeds have replaced this one by now. Replacing the active seed does not remove the old
    // key, so offering it again is still a duplicate.
    EXPECT_EQ(Outcome("sethdseed", "[true, \"" + EncodeSecret(seed) + "\"]", "w"), held) << "an old seed stays held";
}

} // namespace

// The wallet fault tables (test/util/wallet_fault_table.h) of creation and the passphrase, the
// coins, the stored state, the files, the flags and the legacy wallet, and the check that every
// wallet command is a row of a table or never writes.

#include <test/util/wallet_fault_table.h>

#include <interfaces/wallet.h>
#include <rpc/server.h>
#include <test/util/btree_writer.h>
#include <test/util/wallet_load_records.h>
#include <util/isodate.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/backup_import.h>
#include <wallet/rpc/balances.h>
#include <wallet/rpc/bumpfee.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/import_multi.h>
#include <wallet/rpc/keydump.h>
#include <wallet/rpc/rescan.h>
#include <wallet/rpc/send.h>
#include <wallet/rpc/send_general.h>
#include <wallet/rpc/sendall.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/upgrade.h>

#include <fstream>

namespace test {
namespace {

/** The wallet commands that never write: each of the others is a row of a table. */
const std::set<std::string> NEVER_WRITE{
    "abortrescan",
    "dumpmasterprivkey",
    "dumpprivkey",
    "getaddressesbylabel",
    "getaddressinfo",
    "getbalance",
    "getbalances",
    "gethdkeys",
    "getreceivedbyaddress",
    "getreceivedbylabel",
    "gettransaction",
    "getunconfirmedbalance",
    "getwalletinfo",
    "listaddressgroupings",
    "listdescriptors",
    "listlabels",
    "listlockunspent",
    "listreceivedbyaddress",
    "listreceivedbylabel",
    "listsinceblock",
    "listtransactions",
    "listunspent",
    "listwalletdir",
    "listwallets",
    "psbtbumpfee",
    "setfeerate",
    "settxfee",
    "signmessage",
    "signrawtransactionwithwallet",
    "simulaterawtransaction",
    "walletdisplayaddress",
    "walletlock",
    "walletprocesspsbt",
};

} // namespace

// Builds the encryption row for both PassphraseRows and LegacyKeyRows, which differ in the name,
// the command and how the wallet is prepared. command may be null, as the legacy row passes it:
// the test of command coverage then skips the row, encryptwallet being named already by the other
// one.
Operation WalletFaultTable::EncryptionRow(const char* name, const char* command,
                                          std::function<void(const std::string& name)> prepare)
{
    return {.name = name,
            .command = command,
            .prepare = std::move(prepare),
            .run =
                [this](const std::string& wallet_name) {
                    // Answered gives back a bool alone, so the reply text is kept in m_answer for
                    // the check below: encryption can succeed and still have something to say
                    // about the seed.
                    return Answered(
                        [&] { m_answer = Rpc(wallet::encryptwallet, "[\"first words\"]", wallet_name).GetValStr(); });
                },
            .error_keeps_before = true,
            // A failed encryption says what the file refused, after the fixed text; a seed the file
            // did not take is to be replaced once it can.
            .check =
                [this](const std::string&, bool success) {
                    // A success without this phrase passes with nothing more to prove. With it,
                    // the same answer must also name sethdseed as the way to finish.
                    if (success && m_answer.find("A new HD seed could not be stored") != std::string::npos) {
                        EXPECT_NE(m_answer.find("Run sethdseed once the disk has room"), std::string::npos) << m_answer;
                    }
                    if (!success) {
                        // rfind with position 0 can match at the very start or nowhere, so a
                        // result of 0 means that the message begins with this text. A message that
                        // has it further on gives npos and fails.
                        EXPECT_EQ(m_refusal.rfind(
                                      "Error: Failed to encrypt the wallet. Unable to write the database file ", 0),
                                  0u)
                            << m_refusal;
                    }
                }};
}

// Gives a run step that calls CreateWallet directly rather than through a command, so there is no
// refusal text, just whether a wallet came back. The closure keeps passphrase as a bare pointer
// and reads it when the row runs, long after this function returned. It must therefore point to
// something that lives as long as the rows, such as the string literals passed here.
std::function<bool(const std::string& name)> WalletFaultTable::Creation(uint64_t flags, const char* passphrase)
{
    return [this, flags, passphrase](const std::string& name) {
        wallet::DatabaseOptions options;
        options.must_create = true;
        // The descriptor flag is added whatever the caller passes: Creation(0, ...) gives an
        // ordinary descriptor wallet, and the blank row gets both flags. Legacy wallets are made
        // in the other tables with Create(name, 0).
        options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS | flags;
        options.create_passphrase = passphrase;
        options.required_format = wallet::DatabaseFormat::SQLITE;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        // A non-null pointer counts as success and is dropped at once, so this closure holds no
        // reference to the wallet. status, error and warnings are there because the call fills
        // them, and are not looked at.
        return wallet::CreateWallet(m_context, name, std::nullopt, options, status, error, warnings) != nullptr;
    };
}

// Rows that start from nothing and so have no prepare step. Naming createwallet on one of them is
// enough for the command coverage test, which gathers the names into a set.
std::vector<Operation> WalletFaultTable::CreationRows()
{
    return {
        {.name = "create",
         .command = "createwallet",
         .run = Creation(0, ""),
         .error_keeps_before = false,
         .start = Operation::Start::NOTHING},
        {.name = "create blank",
         .run = Creation(wallet::WALLET_FLAG_BLANK_WALLET, ""),
         .error_keeps_before = false,
         .start = Operation::Start::NOTHING},
    };
}

// The passphrase makes this creation write encrypted keys as well. The row carries no command,
// since CreationRows already accounts for createwallet.
std::vector<Operation> WalletFaultTable::EncryptedCreationRows()
{
    return {
        {.name = "create encrypted",
         .run = Creation(0, "first words"),
         .error_keeps_before = false,
         .start = Operation::Start::NOTHING},
    };
}

// The rows that encrypt a wallet, change its passphrase and unlock it. The last two share a
// prepare step that encrypts with "first words", so their commands must give that same passphrase
// first, or they would fail for a reason that has nothing to do with the disk.
std::vector<Operation> WalletFaultTable::PassphraseRows()
{
    // The helper lambdas of these tables are copied into the rows, which are used after this
    // function has returned. That is why they and the row steps capture by value; a reference to a
    // local here would dangle.
    const auto make = [this](const std::string& name) { Make(name); };
    const auto encrypted = [this](const std::string& name) {
        Make(name);
        Rpc(wallet::encryptwallet, "[\"first words\"]", name);
    };
    return {
        EncryptionRow("encrypt", "encryptwallet", make),
        {.name = "passphrase change",
         .command = "walletpassphrasechange",
         .prepare = encrypted,
         .run =
             [this](const std::string& name) {
                 // Capturing by reference is fine in this inner lambda, unlike in the row's own:
                 // Answered runs it before the step returns, while name is still alive.
                 return Answered(
                     [&] { Rpc(wallet::walletpassphrasechange, "[\"first words\", \"second words\"]", name); });
             },
         .error_keeps_before = true,
         .check =
             [this](const std::string&, bool success) {
                 // The reason is looked for anywhere in the message, not at its start, so wording
                 // put before it by the command does not matter.
                 if (!success) {
                     EXPECT_NE(m_refusal.find("Unable to write the database file"), std::string::npos) << m_refusal;
                 }
             }},
        {.name = "unlock",
         .command = "walletpassphrase",
         // Loaded with a larger pool than it was made with while locked: the unlock tops the
         // pools up, and that is what the disk refuses.
         .prepare =
             [encrypted](const std::string& name) {
                 // The wallet is made and encrypted first and the setting raised after it. The
                 // other way round, the pools would be filled to the larger size while the keys
                 // were at hand, and the unlock would have nothing to top up.
                 encrypted(name);
                 g_args.ForceSetValue("-keypool", "3");
             },
         .run =
             [this](const std::string& name) {
                 // The 3 here is the time in seconds until the wallet locks itself again, and is
                 // unrelated to the pool size of 3 set above.
                 return Answered([&] { Rpc(wallet::walletpassphrase, "[\"first words\", 3]", name); });
             },
         .error_keeps_before = false,
         .changes = false,
         .unlocks = true},
    };
}

// The rows that receive, spend, fund, bump, rescan and import or remove coins. Steps whose
// arguments are known while the table is built go through pays; steps that need a txid or a proof
// from their own prepare read it from a member when they run.
std::vector<Operation> WalletFaultTable::CoinRows()
{
    const auto funded = [this](const std::string& name) {
        Make(name);
        Fund(name);
    };
    // Turns a command and its arguments into a run step. params is complete when the table is
    // built, before any wallet exists, so nothing that depends on the prepared wallet can be
    // passed this way: the bump and the two pruned rows write their own lambdas for that reason.
    const auto pays = [this](RPCHelpMan (*command)(), std::string params) {
        return
            [this, command, params](const std::string& name) { return Answered([&] { Rpc(command, params, name); }); };
    };
    CMutableTransaction unfunded;
    // The transaction has one output of 1 coin and no input at all, which leaves
    // fundrawtransaction to pick the coins and add the change output.
    unfunded.vout.emplace_back(1 * COIN, ScriptForDestination(AddressToDestination(Outside())));
    const std::string unfunded_hex = EncodeHexTransaction(CTransaction{unfunded});
    // The fee rate is given outright, here by name and in the sends below as the last positional
    // argument after "unset". Without it the commands would ask for a fee estimate, which depends
    // on data from blocks the test does not supply.
    const std::string fee = "{\"fee_rate\": 1}";
    return {
        {.name = "receive",
         .prepare =
             [this](const std::string& name) {
                 Make(name);
                 // Both addresses are requested while preparing and kept in a member, so the run
                 // step makes no request of its own: it just pays them.
                 m_receiving = {NewAddress(name), NewAddress(name)};
             },
         // A block has no one to answer: whatever fails, the payment must be there after a load.
         .run =
             [this](const std::string& name) {
                 // Pay is called without Answered, because it stands for the chain and not for a
                 // command. Two outputs of 3 coins each give the wallet more than one coin to
                 // record.
                 Pay(name, m_receiving, {3 * COIN, 3 * COIN});
                 // Records the disk did not take are told with the file and the system's reason.
                 for (const bilingual_str& warning : Loaded(name)->StorageWarnings()) {
                     // The expected text ends with a colon and a space, the place where the
                     // system's reason begins, and holds the full path. A warning that names
                     // another wallet's file, or stops after the path, does not match.
                     EXPECT_NE(warning.original.find("Unable to write the database file " +
                                                     fs::PathToString(m_dir.path() / name / "wallet.dat") + ": "),
                               std::string::npos)
                         << warning.original;
                 }
                 return true;
             },
         .error_keeps_before = false},
        {.name = "send",
         .command = "sendtoaddress",
         .prepare = funded,
         .run = pays(wallet::sendtoaddress, SendToOutside()),
         .error_keeps_before = false},
        {.name = "send of many",
         .command = "sendmany",
         .prepare = funded,
         .run = pays(wallet::sendmany, "[\"\", {\"" + Outside() + "\": 1}, null, \"\", [], true, null, \"unset\", 1]"),
         .error_keeps_before = false},
        {.name = "general send",
         .command = "send",
         .prepare = funded,
         .run = pays(wallet::send, "[[{\"" + Outside() + "\": 1}], null, \"unset\", 1]"),
         .error_keeps_before = false},
        {.name = "send of all",
         .command = "sendall",
         .prepare = funded,
         .run = pays(wallet::sendall, "[[\"" + Outside() + "\"], null, \"unset\", 1]"),
         .error_keeps_before = false},
        {.name = "funding",
         .command = "fundrawtransaction",
         .prepare = funded,
         .run = pays(wallet::fundrawtransaction, "[\"" + unfunded_hex + "\", " + fee + "]"),
         .error_keeps_before = false,
         // Only the change index moves, and its address must not come again.
         .changes = false},
        {.name = "funded PSBT",
         .command = "walletcreatefundedpsbt",
         .prepare = funded,
         .run = pays(wallet::walletcreatefundedpsbt, "[[], [{\"" + Outside() + "\": 1}], 0, " + fee + "]"),
         .error_keeps_before = false,
         .changes = false},
        {.name = "bump",
         .command = "bumpfee",
         .prepare =
             [this, funded](const std::string& name) {
                 funded(name);
                 // The send happens in the prepare step, and its txid is kept for the run step,
                 // which bumps that very transaction.
                 m_sent_txid = Rpc(wallet::sendtoaddress, SendToOutside(), name).AsString();
             },
         .run =
             [this](const std::string& name) {
                 // bumpfee refuses a rate that does not rise above the one first paid, so the 5
                 // asked for here has to stay above the rate of SendToOutside.
                 return Answered([&] { Rpc(wallet::bumpfee, "[\"" + m_sent_txid + "\", {\"fee_rate\": 5}]", name); });
             },
         .error_keeps_before = false},
        {.name = "rescan",
         .command = "rescanblockchain",
         .prepare = funded,
         .run = pays(wallet::rescanblockchain, "[]"),
         .error_keeps_before = false,
         .changes = false},
        {.name = "import of a pruned payment",
         .command = "importprunedfunds",
         .prepare =
             [this](const std::string& name) {
                 Make(name);
                 // The address has to come from this wallet, or importprunedfunds would reject the
                 // payment as not its own. What the helper returns is passed on unchanged as the
                 // argument list of the command.
                 m_pruned_payment = PaymentInAPrunedBlock(NewAddress(name), 1);
             },
         .run =
             [this](const std::string& name) {
                 return Answered([&] { Rpc(wallet::importprunedfunds, m_pruned_payment, name); });
             },
         .error_keeps_before = true,
         .balance_follows_chain = false},
        {.name = "removal of a pruned payment",
         .command = "removeprunedfunds",
         .prepare = funded,
         .run =
             [this](const std::string& name) {
                 // The txid is read from the member at this moment, after funded has run. The
                 // payment stays in the chain once the wallet has forgotten it, so the balance no
                 // longer matches the chain, and the row sets balance_follows_chain to false.
                 return Answered([&] { Rpc(wallet::removeprunedfunds, "[\"" + m_paid_txid + "\"]", name); });
             },
         .error_keeps_before = false,
         .balance_follows_chain = false},
    };
}

// The rows for abandoned payments, locked coins and the address book. Most changes come in two
// forms, once as a command judged by Answered and once as the call the window makes, whose
// returned bool is handed on as the result of the row.
std::vector<Operation> WalletFaultTable::StoredStateRows()
{
    // A payment that left the pool, which a load does not bring back: one that may be abandoned.
    const auto sent = [this](const std::string& name) {
        Make(name);
        Fund(name);
        // Broadcasts are accepted for this one send and refused again straight after it. Were the
        // switch left on, a later resubmission could put the payment back into the pool, and
        // abandontransaction turns down a transaction that is there.
        m_scripted.accept_broadcasts = true;
        m_sent_txid = Rpc(wallet::sendtoaddress, SendToOutside(), name).AsString();
        m_scripted.accept_broadcasts = false;
    };
    const auto funded = [this](const std::string& name) {
        Make(name);
        Fund(name);
    };
    // What the window calls: its answer is all the window has to say whether the change is kept.
    const auto window = [this](const std::string& name) {
        // The interface is made anew at each call from the wallet loaded at that moment. It is a
        // temporary that ends with the calling statement, so no row keeps a reference that would
        // hold the wallet in memory across an unload.
        return wallet::MakeWalletInterface(m_context, Loaded(name));
    };
    // FromHex returns an optional that is dereferenced unchecked, so m_paid_txid must already hold
    // a valid txid. The rows meet this by calling paid inside their steps, after funded, and never
    // while the table is being built.
    const auto paid = [this](uint32_t n) { return COutPoint{*Txid::FromHex(m_paid_txid), n}; };
    const std::string outside = Outside();
    return {
        {.name = "abandon",
         .command = "abandontransaction",
         .prepare = sent,
         .run =
             [this](const std::string& name) {
                 return Answered([&] { Rpc(wallet::abandontransaction, "[\"" + m_sent_txid + "\"]", name); });
             },
         .error_keeps_before = false},
        {.name = "abandon from the window",
         .prepare = sent,
         .run =
             [this, window](const std::string& name) {
                 // The bool is the whole answer on this path: there is no message to check, so the
                 // row has no check step.
                 return window(name)->abandonTransaction(Txid::FromHex(m_sent_txid)->ToUint256());
             },
         .error_keeps_before = false},
        {.name = "persistent lock",
         .command = "lockunspent",
         .prepare = funded,
         .run =
             [this](const std::string& name) {
                 // Outputs 0 and 1 of the same payment go into one command, so its single answer
                 // has to speak for two locks.
                 const std::string outputs = "[{\"txid\": \"" + m_paid_txid + "\", \"vout\": 0}, {\"txid\": \"" +
                                             m_paid_txid + "\", \"vout\": 1}]";
                 // The first argument, false, means lock rather than unlock, and the last, true,
                 // asks for the lock to be stored. Without that last argument the locks would live
                 // in memory alone and the disk would have nothing to refuse.
                 return Answered([&] { Rpc(wallet::lockunspent, "[false, " + outputs + ", true]", name); });
             },
         .error_keeps_before = false},
        {.name = "lock from the window",
         .prepare = funded,
         .run = [window, paid](const std::string& name) { return window(name)->lockOutput(paid(1), /*persist=*/true); },
         .error_keeps_before = false},
        {.name = "unlock from the window",
         .prepare =
             [funded, window, paid](const std::string& name) {
                 funded(name);
                 // The lock is made persistent so that there is a stored record for the unlock to
                 // remove. A lock held in memory would let the run step succeed without touching
                 // the file.
                 EXPECT_TRUE(window(name)->lockOutput(paid(0), /*persist=*/true));
             },
         .run = [window, paid](const std::string& name) { return window(name)->unlockOutput(paid(0)); },
         .error_keeps_before = false},
        {.name = "label",
         .command = "setlabel",
         .prepare = [this](const std::string& name) { Make(name); },
         .run =
             [this, outside](const std::string& name) {
                 return Answered([&] { Rpc(wallet::setlabel, "[\"" + outside + "\", \"shop\"]", name); });
             },
         .error_keeps_before = false},
        {.name = "address book entry from the window",
         .prepare = [this](const std::string& name) { Make(name); },
         .run =
             [window, outside](const std::string& name) {
                 // The counterpart of the label row above, with the same address and label. The
                 // caller states the purpose here, where setlabel works it out for itself.
                 return window(name)->setAddressBookEntry(AddressToDestination(outside), "shop",
                                                          wallet::AddressPurpose::SEND);
             },
         .error_keeps_before = false},
        {.name = "address book removal from the window",
         .prepare =
             [this, outside](const std::string& name) {
                 Make(name);
                 // The entry is stored first, through the command, so that the removal has
                 // something to erase.
                 Rpc(wallet::setlabel, "[\"" + outside + "\", \"shop\"]", name);
             },
         .run =
             [window, outside](const std::string& name) {
                 return window(name)->deleteAddressBookEntry(AddressToDestination(outside));
             },
         .error_keeps_before = false},
    };
}

// The rows that back up, restore, load and unload a wallet. Backups go to m_outside, apart from
// the wallet directories in m_dir, which lets the backup check treat any file there that it does
// not know as a leftover.
std::vector<Operation> WalletFaultTable::FileRows()
{
    const auto funded = [this](const std::string& name) {
        Make(name);
        Fund(name);
    };
    // Both the restore row, which writes this file, and the check of the backup row use this path:
    // the two share a directory, so the scan for leftovers has to let this one file pass.
    const fs::path source = m_outside.path() / "restore source.bak";
    return {
        {.name = "backup",
         .command = "backupwallet",
         .prepare = funded,
         .run =
             [this](const std::string& name) {
                 // The path is made from the wallet's name so that the check, which is given just
                 // that name, can build it again.
                 const fs::path dest = m_outside.path() / (name + ".bak");
                 const bool made =
                     Answered([&] { Rpc(wallet::backupwallet, "[\"" + fs::PathToString(dest) + "\"]", name); });
                 // A file enters m_backups when the command said it was made, and not otherwise.
                 // If a backup of wallet "a" is refused but leaves "a.bak" behind, the scan finds
                 // a path that is neither source nor in the set, and the check fails.
                 if (made) m_backups.insert(dest);
                 return made;
             },
         .error_keeps_before = false,
         .changes = false,
         .check =
             [this, source](const std::string& name, bool success) {
                 // Beside the backups answered as made there is nothing: no temporary, no part.
                 for (const fs::directory_entry& entry : fs::directory_iterator{m_outside.path()}) {
                     EXPECT_TRUE(entry.path() == source || m_backups.contains(entry.path()))
                         << fs::PathToString(entry.path());
                 }
                 // After a refusal the scan above is all there is to check, as there is no backup
                 // to restore.
                 if (!success) return;
                 const std::string copy = name + " restored";
                 // The state is taken before the backup is restored, so the comparison is with the
                 // wallet as it stood without the copy beside it.
                 const std::string stored = State(name);
                 Rpc(wallet::restorewallet,
                     "[\"" + copy + "\", \"" + fs::PathToString(m_outside.path() / (name + ".bak")) + "\"]", name);
                 EXPECT_EQ(State(copy), stored) << "the backup is not the wallet";
                 // The copy was loaded by this check alone and is not part of the row, so it is
                 // unloaded before the check ends.
                 Unload(copy);
             }},
        {.name = "restore",
         .command = "restorewallet",
         .prepare =
             [this, funded, source](const std::string& name) {
                 funded(name);
                 // The wallet is backed up here and later restored under the same name. That name
                 // has to be free by then, as restorewallet does not write over an existing
                 // wallet, and the row's start value of NOTHING goes with that.
                 Rpc(wallet::backupwallet, "[\"" + fs::PathToString(source) + "\"]", name);
             },
         .run =
             [this, source](const std::string& name) {
                 return Answered([&] {
                     Rpc(wallet::restorewallet, "[\"" + name + "\", \"" + fs::PathToString(source) + "\"]", name);
                 });
             },
         .error_keeps_before = false,
         .start = Operation::Start::NOTHING},
        {.name = "load",
         .command = "loadwallet",
         .prepare = funded,
         .run =
             [this](const std::string& name) {
                 return Answered([&] { Rpc(wallet::loadwallet, "[\"" + name + "\"]", name); });
             },
         .error_keeps_before = false,
         .start = Operation::Start::FILES,
         // A refused load names the file and what the disk said, as every other refused write.
         .check =
             [this](const std::string& name, bool success) {
                 if (success) return;
                 EXPECT_NE(m_refusal.find("Unable to write the database file " +
                                          fs::PathToString(m_dir.path() / name / "wallet.dat") + ": "),
                           std::string::npos)
                     << m_refusal;
             }},
        {.name = "unload",
         .command = "unloadwallet",
         .prepare = funded,
         .run =
             [this](const std::string& name) {
                 // The fixture's own reference has to go before the command: unloadwallet waits
                 // until the last reference to the wallet is released, so one left in m_wallets
                 // would keep it waiting. The pointer returned by Loaded is a temporary and is
                 // gone at the end of this statement.
                 std::erase(m_wallets, Loaded(name));
                 return Answered([&] { Rpc(wallet::unloadwallet, "[]", name); });
             },
         .error_keeps_before = false,
         .changes = false},
    };
}

// One row, whose prepare step turns a wallet made by this build into a Berkeley DB file with the
// same records. The migration then starts from those files, not from a loaded wallet.
std::vector<Operation> WalletFaultTable::MigrationRows()
{
    return {
        {.name = "migration",
         .command = "migratewallet",
         // A legacy wallet made here, its records then written to a Berkeley DB file as an old
         // version kept them.
         .prepare =
             [this](const std::string& name) {
                 Create(name, 0);
                 const std::string address = Rpc(wallet::getnewaddress, "[\"\", \"bech32\"]", name).AsString();
                 // The address comes from a plain Rpc call, so it is entered here by hand among
                 // those already handed out.
                 m_handed_out.insert(address);
                 Pay(name, {address}, {3 * COIN});
                 // The wallet must be closed before its file is read, so that the records are
                 // complete and no other connection has the database open.
                 Unload(name);
                 // All records are copied into memory. The database object is a temporary that
                 // closes at the end of this statement, which has to happen before the directory
                 // is removed below.
                 const std::vector<std::pair<std::string, std::string>> records =
                     test::AllRecordBytes(*test::OpenFaultyDatabase(m_dir.path() / name));
                 // The whole directory goes, not just the file, so that nothing SQLite may have
                 // kept beside wallet.dat is left next to the Berkeley DB file of the same name.
                 fs::remove_all(m_dir.path() / name);
                 fs::create_directories(m_dir.path() / name);
                 test::WriteBytesFile(m_dir.path() / name / "wallet.dat", test::BtreeWriter::Build(records));
             },
         .run = [this](const std::string& name) { return Answered([&] { Rpc(wallet::migratewallet, "[]", name); }); },
         .error_keeps_before = false,
         .start = Operation::Start::FILES},
    };
}

// The rows that change a wallet flag, replace the pool, set a new seed and upgrade. Apart from the
// flag row they work on wallets made with Create and without the descriptor flag, since new pools
// and seeds are legacy commands.
std::vector<Operation> WalletFaultTable::KeyAndFlagRows()
{
    // A new seed is all or nothing, and a refusal is -4 with the file's reason, never the step
    // that met it.
    const auto new_seed = [this](const char* name, const char* command, uint64_t flags) -> Operation {
        // name, command and flags are copied into the row, and command may be null: the blank
        // wallet row passes that because the row before it already stands for sethdseed.
        return {.name = name,
                .command = command,
                .prepare = [this, flags](const std::string& wallet_name) { Create(wallet_name, flags); },
                .run =
                    [this](const std::string& wallet_name) {
                        // Without arguments sethdseed makes a random seed and replaces the pool as
                        // well, so one answer covers several writes.
                        return Answered([&] { Rpc(wallet::sethdseed, "[]", wallet_name); });
                    },
                .error_keeps_before = true,
                .changes = false,
                .check =
                    [this](const std::string& wallet_name, bool success) {
                        if (success) return;
                        // -4 is the general wallet error of the RPC interface. Checking the code
                        // as well as the text catches a refusal with the right words under another
                        // code.
                        EXPECT_EQ(m_refusal_code, -4) << m_refusal;
                        EXPECT_EQ(m_refusal.rfind("Error: Unable to write the database file " +
                                                      fs::PathToString(m_dir.path() / wallet_name / "wallet.dat") +
                                                      ": ",
                                                  0),
                                  0u)
                            << m_refusal;
                    }};
    };
    return {
        {.name = "flag",
         .command = "setwalletflag",
         .prepare = [this](const std::string& name) { Make(name); },
         .run =
             [this](const std::string& name) {
                 // The value is left out, and setwalletflag then turns the flag on.
                 return Answered([&] { Rpc(wallet::setwalletflag, "[\"avoid_reuse\"]", name); });
             },
         .error_keeps_before = false,
         .check =
             [this](const std::string&, bool success) {
                 if (!success) {
                     EXPECT_NE(m_refusal.find("Unable to write the database file"), std::string::npos) << m_refusal;
                 }
             }},
        {.name = "new pool",
         .command = "newkeypool",
         .prepare = [this](const std::string& name) { Create(name, 0); },
         .run = [this](const std::string& name) { return Answered([&] { Rpc(wallet::newkeypool, "[]", name); }); },
         .error_keeps_before = false,
         .changes = false},
        new_seed("new seed", "sethdseed", 0),
        new_seed("new seed on a blank legacy wallet", nullptr, wallet::WALLET_FLAG_BLANK_WALLET),
        {.name = "upgrade",
         .command = "upgradewallet",
         .prepare = [this](const std::string& name) { Create(name, 0); },
         .run = [this](const std::string& name) { return Answered([&] { Rpc(wallet::upgradewallet, "[]", name); }); },
         .error_keeps_before = false,
         .changes = false},
    };
}

// The rows that import into and dump from a legacy wallet. Those passed through whole promise that
// an error changes nothing and get the check of the refusal text unless they bring their own; the
// last three make no such promise.
std::vector<Operation> WalletFaultTable::LegacyRows()
{
    const auto legacy = [this](const std::string& name) { Create(name, 0); };
    const auto imports = [this](RPCHelpMan (*command)(), std::string params) {
        return
            [this, command, params](const std::string& name) { return Answered([&] { Rpc(command, params, name); }); };
    };
    const CKey key = FixedKey();
    const std::string pubkey = HexStr(key.GetPubKey());
    const CKey other = FixedKey(0x5b);
    const std::string wif = EncodeSecret(key);
    // A key with its label, a second one beside it: a fault between them must leave neither.
    const fs::path dump = m_outside.path() / "labelled.dump";
    const auto dumped = [legacy, dump, wif, other](const std::string& name) {
        legacy(name);
        // Opening the stream empties a file left by an earlier prepare, and the stream's
        // destructor flushes and closes it when the lambda ends, so importwallet finds both lines
        // complete. Each line holds a key, a time and a label, parted by spaces.
        std::ofstream out{dump};
        out << wif << " " << FormatIsoDateTime(NOW) << " label=gift\n"
            << EncodeSecret(other) << " " << FormatIsoDateTime(NOW) << " label=gift\n";
    };
    // Each of these is all or nothing: an error leaves the wallet, in memory as on file, as it
    // was, and says that the file refused a write.
    const auto unwritten = [this](const std::string& name, bool success) {
        if (!success) {
            EXPECT_NE(m_refusal.find("Unable to write the database file " +
                                     fs::PathToString(m_dir.path() / name / "wallet.dat") + ": "),
                      std::string::npos)
                << m_refusal;
        }
    };
    // Takes the row by value, fills in the common check where none was given and returns it. A row
    // with its own check is left alone, so that check must call unwritten itself, as the one for
    // the dump import does, or the refusal text would go unchecked.
    const auto whole = [unwritten](Operation op) {
        if (!op.check) op.check = unwritten;
        return op;
    };
    // The request names the address of the key and gives the key itself, so the import has a
    // private key, a script and a label to store. Rescanning is off, which keeps the row to the
    // writes of the import.
    const std::string multi =
        "[[{\"scriptPubKey\": {\"address\": \"" + DestinationToAddress(WitnessV0KeyHash{key.GetPubKey()}) +
        "\"}, \"timestamp\": \"now\", \"keys\": [\"" + wif + "\"], \"label\": \"gift\"}], {\"rescan\": false}]";
    return {
        whole({.name = "import of a private key",
               .command = "importprivkey",
               .prepare = legacy,
               .run = imports(wallet::importprivkey, "[\"" + wif + "\", \"gift\", false]"),
               .error_keeps_before = true}),
        whole({.name = "import of many",
               .command = "importmulti",
               .prepare = legacy,
               .run =
                   [this, multi](const std::string& name) {
                       UniValue reply;
                       // A command that answers may still have failed: importmulti reports the
                       // fate of each request inside its reply. The row succeeds when the one
                       // request sent did.
                       if (!Answered([&] { reply = Rpc(wallet::importmulti, multi, name); })) return false;
                       if (reply[0]["success"].IsTrue()) return true;
                       // The command raised no error on this path, so the message is taken out of
                       // the reply and stored here for the check of the refusal text.
                       g_refusal = reply[0]["error"]["message"].GetValStr();
                       return false;
                   },
               .error_keeps_before = true}),
        whole({.name = "multisig address",
               .command = "addmultisigaddress",
               .prepare = legacy,
               .run =
                   imports(wallet::addmultisigaddress, "[1, [\"" + pubkey + "\", \"" + HexStr(other.GetPubKey()) +
                                                           "\"], {\"label\": \"gift\", \"address_type\": \"bech32\"}]"),
               .error_keeps_before = true}),
        whole({.name = "import of a dump",
               .command = "importwallet",
               .prepare = dumped,
               .run = imports(wallet::importwallet, "[\"" + fs::PathToString(dump) + "\"]"),
               .error_keeps_before = true,
               .check =
                   [this, unwritten](const std::string& name, bool success) {
                       unwritten(name, success);
                       if (success) {
                           // Both keys carry the same label, so a complete import lists it once.
                           // The comparison is with the exact text, so a missing label and an
                           // extra one both fail.
                           EXPECT_EQ(Rpc(wallet::listlabels, "[]", name).Serialize(), "[\"gift\"]");
                       }
                   }}),
        {.name = "import of an address",
         .command = "importaddress",
         .prepare = legacy,
         .run = imports(wallet::importaddress, "[\"" + Outside() + "\", \"\", false]"),
         .error_keeps_before = false},
        {.name = "import of a public key",
         .command = "importpubkey",
         .prepare = legacy,
         .run = imports(wallet::importpubkey, "[\"" + pubkey + "\", \"\", false]"),
         .error_keeps_before = false},
        {.name = "dump",
         .command = "dumpwallet",
         .prepare = legacy,
         .run =
             [this](const std::string& name) {
                 // dumpwallet refuses to write over an existing file, so the dump is named after
                 // the wallet.
                 const fs::path dest = m_outside.path() / (name + ".dump");
                 return Answered([&] { Rpc(wallet::dumpwallet, "[\"" + fs::PathToString(dest) + "\"]", name); });
             },
         .error_keeps_before = false,
         .changes = false},
    };
}

// Repeats the address, refill, send and encryption rows on legacy wallets. None of them names a
// command, because the rows for descriptor wallets already do. The address type is given outright
// so that the outcome does not hang on the default type.
std::vector<Operation> WalletFaultTable::LegacyKeyRows()
{
    const std::string bech32 = "[\"\", \"bech32\"]";
    const auto legacy = [this](const std::string& name) { Create(name, 0); };
    const auto funded = [this, bech32](const std::string& name) {
        Create(name, 0);
        Pay(name, {NewAddress(name, wallet::getnewaddress, bech32), NewAddress(name, wallet::getnewaddress, bech32)},
            {3 * COIN, 3 * COIN});
    };
    return {
        {.name = "legacy address request",
         .prepare = legacy,
         .run =
             [this, bech32](const std::string& name) {
                 return Answered([&] { NewAddress(name, wallet::getnewaddress, bech32); });
             },
         .error_keeps_before = false},
        {.name = "legacy change address request",
         .prepare = legacy,
         .run =
             [this](const std::string& name) {
                 // getrawchangeaddress takes the type as its first argument, where getnewaddress
                 // expects a label before it, so the shared bech32 string cannot be used here.
                 return Answered([&] { NewAddress(name, wallet::getrawchangeaddress, "[\"bech32\"]"); });
             },
         .error_keeps_before = false,
         .changes = false},
        {.name = "legacy refill",
         .prepare = legacy,
         .run = [this](const std::string& name) { return Answered([&] { Rpc(wallet::keypoolrefill, "[12]", name); }); },
         .error_keeps_before = false,
         .changes = false},
        {.name = "legacy send",
         .prepare = funded,
         .run =
             [this](const std::string& name) {
                 return Answered([&] { Rpc(wallet::sendtoaddress, SendToOutside(), name); });
             },
         .error_keeps_before = false},
        EncryptionRow("legacy encrypt", nullptr, funded),
    };
}

TEST_F(WalletFaultTable, CreationTellsTheTruth) { RunTable(CreationRows()); }

TEST_F(WalletFaultTable, EncryptedCreationTellsTheTruth) { RunTable(EncryptedCreationRows()); }

TEST_F(WalletFaultTable, EncryptionAndThePassphraseTellTheTruth) { RunTable(PassphraseRows()); }

TEST_F(WalletFaultTable, ReceivingSendingAndBumpingKeepTheCoinsWhole) { RunTable(CoinRows()); }

TEST_F(WalletFaultTable, AbandoningLockingAndTheAddressBookAnswerWhatIsStored) { RunTable(StoredStateRows()); }

TEST_F(WalletFaultTable, BackupRestoreLoadAndUnloadLeaveWholeFiles) { RunTable(FileRows()); }

TEST_F(WalletFaultTable, MigrationLeavesWholeFiles) { RunTable(MigrationRows()); }

TEST_F(WalletFaultTable, FlagsAndNewKeysFollowTheFile) { RunTable(KeyAndFlagRows()); }

TEST_F(WalletFaultTable, LegacyImportsAndDumpsKeepTheWalletWhole) { RunTable(LegacyRows()); }

TEST_F(WalletFaultTable, LegacyAddressesChangeAndEncryptionFollowTheFile) { RunTable(LegacyKeyRows()); }

// Gathers the command names of all the tables and compares them with the registered wallet
// commands, so that a new command cannot be added without deciding whether it writes. Building the
// tables runs none of their prepare or run steps. A new table has to be added to the list here, or
// its commands count as missing.
TEST_F(WalletFaultTable, EveryWalletCommandIsARowOrNeverWrites)
{
    std::set<std::string> rows;
    for (const auto& table :
         {CreationRows(), EncryptedCreationRows(), PassphraseRows(), CoinRows(), StoredStateRows(), AddressRows(),
          ImportRows(), FileRows(), MigrationRows(), KeyAndFlagRows(), LegacyRows(), LegacyKeyRows()}) {
        for (const Operation& op : table) {
            if (op.command) rows.insert(op.command);
        }
    }
    for (const CRPCCommand& command : wallet::GetWalletRPCCommands()) {
        const std::string& name = command.name;
        // The two bools add up to 1 when the name is in exactly one place: getbalance gives 0 + 1
        // and sendtoaddress 1 + 0. A command nobody sorted gives 0, and one in both places gives
        // 2; either fails.
        EXPECT_EQ(rows.contains(name) + NEVER_WRITE.contains(name), 1)
            << name << " must be a row or one that never writes";
    }
}

// A new seed on a blank legacy wallet that the disk refuses at each write in turn: "blank" stays
// set in memory as in the file, and the answer is -4 with the file's reason.
TEST_F(WalletFaultTable, ARefusedSeedLeavesABlankLegacyWalletBlank)
{
    // The scope comes before the wallet, so that the wallet's database is opened through the file
    // layer that can refuse writes.
    test::FaultVfsScope vfs;
    Create("blank", wallet::WALLET_FLAG_BLANK_WALLET);
    const std::string unwritten =
        "Error: Unable to write the database file " + fs::PathToString(m_dir.path() / "blank" / "wallet.dat") + ": ";
    // Keeps the test from passing empty: if the very first round succeeded, the loop would end
    // without a single refusal having been examined.
    bool refused_once = false;
    // The loop ends at the first round that answers. If setting the seed took 5 writes, rounds 1
    // to 5 would each be refused at a later write, and round 6 would find its fault never reached
    // and succeed. The limit of 200 stops a loop in which that never happens.
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE(tinyformat::format("the write %d", nth));
        ASSERT_LT(nth, 200) << "the seed was never taken untouched";
        vfs.Arm({.op = test::FaultOp::WRITE, .counted = test::FaultOp::WRITE, .nth = nth, .code = SQLITE_FULL});
        // Cleared in each round, so that a -4 left by the round before cannot pass for the answer
        // of this one.
        g_refusal_code = 0;
        const bool answered = Answered([&] { Rpc(wallet::sethdseed, "[]", "blank"); });
        // Read before the fault is disarmed, so that it speaks of this round's fault. Disarming
        // then comes before the reload, which must not be refused a write itself.
        const bool fired = vfs.Fired();
        vfs.Disarm();
        std::shared_ptr<CWallet> w = Loaded("blank");
        const bool blank_in_memory = w->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET);
        // The flag has been read, and this reference must go before the unload, or the old wallet
        // would live on in memory beside the one loaded below.
        w.reset();
        Unload("blank");
        std::string error;
        std::shared_ptr<CWallet> again = LoadExisting("blank", error);
        ASSERT_TRUE(again) << error;
        // Checked whether or not the command answered: the first value was read from memory before
        // the unload, the second comes from a fresh load of the file. The reloaded wallet also
        // serves the next round, still blank, so no round has to create one.
        EXPECT_EQ(blank_in_memory, again->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
        if (answered) {
            EXPECT_FALSE(blank_in_memory);
            break;
        }
        refused_once = true;
        // A refusal with no fault fired would have some other cause and prove nothing about the
        // disk.
        EXPECT_TRUE(fired) << g_refusal;
        EXPECT_TRUE(blank_in_memory);
        EXPECT_EQ(g_refusal_code, -4) << g_refusal;
        EXPECT_EQ(g_refusal.rfind(unwritten, 0), 0u) << g_refusal;
    }
    EXPECT_TRUE(refused_once);
}

// A sweep keeps its destination once its transaction is out, whatever the file says: a pool
// entry the disk would not let go of is still the key of a paid address, and the next load must
// not hand it out again.
TEST_F(WalletFaultTable, AKeyKeptWhileItsPoolEntryStaysIsUsedAfterALoad)
{
    // As in the test above, the scope is there before the wallet's file is opened.
    test::FaultVfsScope vfs;
    Create("w", 0);
    std::string address;
    {
        std::shared_ptr<CWallet> w = Loaded("w");
        // The lock is taken before the reservation is made, and locals are destroyed in reverse
        // order, so the reservation ends while the lock is still held. The closing brace then
        // releases lock and wallet pointer, which the unload below relies on.
        LOCK(w->m_wallet_mutex);
        wallet::ReservedDestination reserved{w.get(), OutputType::BECH32};
        const util::Result<CTxDestination> dest = reserved.Reserve(/*internal=*/false);
        ASSERT_TRUE(dest) << util::ErrorString(dest).original;
        address = DestinationToAddress(*dest);
        // Armed after Reserve, so the reservation itself goes through and the refusal meets
        // KeepInUse, where the pool entry should be erased.
        vfs.Arm({.op = test::FaultOp::WRITE, .code = SQLITE_FULL});
        reserved.KeepInUse();
        // Without this the test could pass with the entry erased as usual, and the case of an
        // entry left behind would never have come up.
        EXPECT_TRUE(vfs.Fired());
        vfs.Disarm();
    }
    // The payment arrives before the unload, so the file holds a transaction to the address as
    // well as its leftover pool entry when the wallet is loaded again.
    Pay("w", {address}, {COIN});
    Unload("w");
    std::string error;
    ASSERT_TRUE(LoadExisting("w", error)) << error;
    // getnewaddress is asked twice, so the entry after the first is seen too, and the change
    // request covers the other pool. The arguments differ because getnewaddress takes a label
    // before the type.
    for (RPCHelpMan (*command)() : {wallet::getnewaddress, wallet::getnewaddress, wallet::getrawchangeaddress}) {
        const std::string params = command == wallet::getnewaddress ? "[\"\", \"bech32\"]" : "[\"bech32\"]";
        EXPECT_NE(Rpc(command, params, "w").AsString(), address) << "a paid address handed out again";
    }
}

} // namespace test

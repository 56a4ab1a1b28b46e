// Every wallet operation that writes, on a disk that fails its first, second, third ... write or
// sync in turn, until the operation runs untouched; once with a disk that stays full, once with
// an I/O error that passes. Every wallet command is a row here or on the list of those that never
// write.
//
// Right after each run, in the same process and with the disk still as the fault left it: an
// address of every kind from both chains, a signed message and getwalletinfo all answer or refuse
// cleanly; an encrypted wallet is locked unless an unlock answered success, and then its relock
// is due; an error names what failed, never a wrong passphrase or a corrupt file. Before and after
// those, the wallet in memory is, field by field, what a fresh load of its files shows.
//
// Then the wallet is unloaded and loaded again, and: an answered success is on disk; after an
// error the wallet is as it was before or as a run without faults leaves it (as it was, where the
// operation says so); nothing left the wallet that its file does not hold; its balance is what
// its scripts own in the chain's coin set once its own transactions are mined; no address is
// handed out twice; an encrypted wallet unlocks with the passphrase it answered; a name a failed
// creation leaves free can be used; no temporary file is left beside it; and nothing stops the
// process.

#include <test/util/btree_writer.h>
#include <test/util/sqlite_fault_vfs.h>
#include <test/util/wallet_fingerprint.h>
#include <test/util/wallet_load_records.h>
#include <test/util/wallet_rpc_fixture.h>
#include <test/util/wallet_scripted_chain.h>
#include <test/util/wallet_spend.h>

#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <core_io.h>
#include <kernel/merkleblock.h>
#include <primitives/block.h>
#include <script/addresstype.h>
#include <script/descriptor.h>
#include <script/descriptor_checksum.h>
#include <script/key_io.h>
#include <script/solver.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <wallet/load.h>
#include <wallet/receive.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/balances.h>
#include <wallet/rpc/bumpfee.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/send.h>
#include <wallet/rpc/wallets.h>
#include <wallet/scriptpubkeyman_legacy.h>

#include <interfaces/wallet.h>
#include <rpc/server.h>
#include <script/outputtype.h>
#include <util/hex.h>
#include <util/isodate.h>
#include <wallet/rpc/backup_import.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/hdkeys.h>
#include <wallet/rpc/import_multi.h>
#include <wallet/rpc/keydump.h>
#include <wallet/rpc/rescan.h>
#include <wallet/rpc/send_general.h>
#include <wallet/rpc/sendall.h>
#include <wallet/rpc/signing.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/upgrade.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;

const SecureString PASSPHRASE{"first words"};
const SecureString NEW_PASSPHRASE{"second words"};

/** The clock of the test: every block is of this time, and so is every key. */
constexpr int64_t NOW{1'700'000'000};

struct Operation {
    const char* name;
    /** The wallet command the row runs, or another way in to the same writes (nullptr). */
    const char* command{nullptr};
    /** Makes the wallet `name` as the operation needs it (nothing for one that makes it). */
    std::function<void(const std::string& name)> prepare{};
    /** Runs the operation on `name`; whether it answered success (a thrown error is false). */
    std::function<bool(const std::string& name)> run;
    /** Whether an error must leave the wallet as it was, never as a clean run leaves it. */
    bool error_keeps_before;
    /** Whether a clean run leaves the wallet other than it was. */
    bool changes{true};
    /** How each run finds the wallet `name` that `prepare` made under the name it was given. */
    enum class Start {
        /** Its files copied and loaded. */
        LOADED,
        /** Its files copied, not loaded: the operation opens them itself. */
        FILES,
        /** Not there: the operation makes it. */
        NOTHING,
    } start{Start::LOADED};
    /** More that must hold after the run, once the wallet was loaded again. */
    std::function<void(const std::string& name, bool success)> check{};
    /** Whether a success leaves an encrypted wallet unlocked. */
    bool unlocks{false};
    /** Whether the balance is what the wallet's scripts own in the chain's coin set: not for the
     *  commands that add or drop a confirmed transaction by hand. */
    bool balance_follows_chain{true};
};

/** What the last refused call said. */
std::string g_refusal;

/** A key of fixed bytes, for the commands that import one. */
CKey FixedKey(unsigned char byte = 0x5a);

/** The wallet commands that never write: each of the others is a row of a table below. */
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


/** Whether `call` answered success: the command server answers what it throws as errors. */
bool Answered(const std::function<void()>& call)
{
    try {
        call();
        return true;
    } catch (const UniValue& error) {
        g_refusal = error["message"].IsStr() ? error["message"].GetValStr() : error.Serialize();
        return false;
    } catch (const std::exception& e) {
        g_refusal = e.what();
        return false;
    }
}

} // namespace

class WalletFaultTable : public test::WalletFreshLoadFixture
{
protected:
    void SetUp() override
    {
        WalletFreshLoadFixture::SetUp();
        g_args.ForceSetValue("-keypool", "1");
        wallet::g_fewest_derive_iterations_for_testing = true;
        SetMockTimeSeconds(NOW);
        m_context.chain = &m_scripted;
        m_scripted.Grow(3);
        for (auto& [hash, block] : m_scripted.blocks) block.time = block.max_time = block.mtp_time = NOW;
    }
    void TearDown() override
    {
        WalletFreshLoadFixture::TearDown();
        SetMockTimeSeconds(0);
        wallet::g_fewest_derive_iterations_for_testing = false;
    }

    UniValue Rpc(RPCHelpMan (*command)(), const std::string& params, const std::string& name)
    {
        return Execute(command, params, name);
    }

    std::shared_ptr<CWallet> Loaded(const std::string& name) { return wallet::FindLoadedWallet(m_context, name); }

    /** Unloads `name` (when loaded) and waits until its database is closed. */
    void Unload(const std::string& name)
    {
        std::shared_ptr<CWallet> w = Loaded(name);
        if (!w) return;
        std::erase(m_wallets, w);
        wallet::RemoveWallet(m_context, w, std::nullopt);
        wallet::WaitForWalletRelease(std::move(w));
    }

    /** A descriptor wallet of that name, as the default creation makes it. */
    void Make(const std::string& name) { Create(name, wallet::WALLET_FLAG_DESCRIPTORS); }

    /** A new address of `name`, remembered as handed out. */
    std::string NewAddress(const std::string& name, RPCHelpMan (*command)() = wallet::getnewaddress,
                           const std::string& params = "[]")
    {
        const std::string address = Rpc(command, params, name).AsString();
        m_handed_out.insert(address);
        return address;
    }

    /** Mines a block on the tip paying each of `amounts` to the address beside it. */
    void Pay(const std::string& name, const std::vector<std::string>& addresses, const std::vector<CAmount>& amounts)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(test::SmallHash(static_cast<uint8_t>(++m_n))), 0});
        for (size_t i = 0; i < amounts.size(); ++i) {
            mtx.vout.emplace_back(amounts[i], ScriptForDestination(AddressToDestination(addresses[i])));
        }
        const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        m_paid_txid = tx->GetHash().ToString();
        Mine({tx}, Loaded(name).get());
    }

    /** Mines a block on the tip holding `txs`; the outputs enter the chain's coin set and the
     *  wallet `w` (when given) is told of the block. */
    void Mine(const std::vector<CTransactionRef>& txs, CWallet* w)
    {
        const uint256 prev = m_scripted.active.back();
        const uint256 hash = m_scripted.Append(txs);
        test::ScriptedChain::Block& b = m_scripted.blocks.at(hash);
        b.time = b.max_time = b.mtp_time = NOW;
        for (const CTransactionRef& tx : txs) {
            for (const CTxIn& in : tx->vin) m_scripted.utxos.erase(in.prevout);
            for (uint32_t i = 0; i < tx->vout.size(); ++i) {
                Coin coin;
                coin.out = tx->vout[i];
                coin.nHeight = b.height;
                m_scripted.utxos[COutPoint{tx->GetHash(), i}] = coin;
            }
        }
        if (!w) return;
        interfaces::BlockInfo info{hash};
        info.prev_hash = &prev;
        info.height = b.height;
        info.data = &m_scripted.data.at(hash);
        info.chain_time_max = static_cast<unsigned>(NOW);
        w->blockConnected(ChainstateRole::NORMAL, info);
    }

    /** Mines the wallet's transactions that no block holds yet, the latest of those spending
     *  one coin, so that the coin set shows what the wallet says it owns. */
    void MineOwnTransactions(CWallet& w)
    {
        std::vector<CTransactionRef> txs;
        {
            LOCK(w.m_wallet_mutex);
            std::set<COutPoint> spent;
            for (auto it = w.m_tx_ordered.rbegin(); it != w.m_tx_ordered.rend(); ++it) {
                const wallet::CWalletTx& wtx = *it->second;
                if (wtx.isConfirmed() || wtx.isAbandoned() || wtx.isBlockConflicted()) continue;
                if (std::any_of(wtx.tx->vin.begin(), wtx.tx->vin.end(),
                                [&](const CTxIn& in) { return spent.contains(in.prevout); })) {
                    continue;
                }
                for (const CTxIn& in : wtx.tx->vin) spent.insert(in.prevout);
                txs.push_back(wtx.tx);
            }
        }
        if (!txs.empty()) Mine(txs, &w);
    }

    /** Puts a payment of 2 to `address` into the block at `height`, which is then known by its
     *  header's identity, as a pruned node knows it: the wallet is not told. Gives the
     *  transaction and its proof, as importprunedfunds takes them. */
    std::string PaymentInAPrunedBlock(const std::string& address, int height)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(test::SmallHash(static_cast<uint8_t>(++m_n))), 0});
        mtx.vout.emplace_back(2 * COIN, ScriptForDestination(AddressToDestination(address)));
        const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        const uint256 old_hash = m_scripted.active.at(height);
        CBlock block = m_scripted.data.at(old_hash);
        block.vtx.push_back(tx);
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        const uint256 id = GetBlockIdentity(block);
        m_scripted.blocks[id] = m_scripted.blocks.at(old_hash);
        m_scripted.blocks.erase(old_hash);
        m_scripted.data[id] = block;
        m_scripted.data.erase(old_hash);
        m_scripted.active.at(height) = id;
        const std::set<Txid> txids{tx->GetHash()};
        DataStream proof;
        proof << CMerkleBlock{block, nullptr, &txids, false};
        return "[\"" + EncodeHexTransaction(*tx) + "\", \"" + HexStr(proof) + "\"]";
    }

    /** Pays two coins of 3 to new addresses of `name`. */
    void Fund(const std::string& name) { Pay(name, {NewAddress(name), NewAddress(name)}, {3 * COIN, 3 * COIN}); }

    /** The address the descriptor `text` gives at index `i`. */
    static std::string DescriptorAddress(const std::string& text, int i)
    {
        FlatSigningProvider keys;
        std::string error;
        const auto descs = ParseDescriptors(text, keys, error);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        CTxDestination dest;
        if (descs.size() != 1 || !descs[0]->Expand(i, keys, scripts, out) || scripts.empty() ||
            !ExtractDestination(scripts[0], dest)) {
            throw std::runtime_error(text + ": " + error);
        }
        return DestinationToAddress(dest);
    }

    /** What the wallet shows of itself, for comparing one load with another: its shape, not
     *  the keys a run made at random. */
    std::string State(const std::string& name)
    {
        std::shared_ptr<CWallet> w = Loaded(name);
        if (!w) return "absent";
        std::vector<std::string> descriptors;
        const UniValue listed = w->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS)
                                    ? Rpc(wallet::listdescriptors, "[]", name)["descriptors"]
                                    : UniValue{UniValue::VARR};
        // The key the import rows bring: the range of its descriptors is what they set.
        const std::string imported_key = EncodeExtendedPubKey(test::FixedExtKey(7).ToExtPubKey());
        for (const UniValue& d : listed.Values()) {
            // Not the next index: one an error moved on leaves a gap, never an address twice. Nor
            // the range of the wallet's own descriptors, which each load's top-up follows.
            const bool imported = d["desc"].GetValStr().find(imported_key) != std::string::npos;
            descriptors.push_back(tinyformat::format("active %s internal %s%s", d["active"].Serialize(),
                                                     d["internal"].Serialize(),
                                                     imported ? " range " + d["range"].Serialize() : ""));
        }
        std::sort(descriptors.begin(), descriptors.end());
        std::string out = tinyformat::format("descriptors %d, legacy keys %d\n", descriptors.size(),
                                             WITH_LOCK(w->m_wallet_mutex, return w->LegacyKeyManager()) != nullptr);
        {
            LOCK(w->m_wallet_mutex);
            if (const wallet::LegacyScriptPubKeyMan* legacy = w->LegacyKeyManager()) {
                // What the imports of the table add (the pool's own keys follow every load's
                // top-up): the two fixed keys, held or watched, and their multisig script.
                const CPubKey a = FixedKey().GetPubKey();
                const CPubKey b = FixedKey(0x5b).GetPubKey();
                out += tinyformat::format("legacy store: key a %d, key b %d, multisig %d\n",
                                          static_cast<int>(legacy->IsMine(ScriptForDestination(PKHash{a}))),
                                          static_cast<int>(legacy->IsMine(ScriptForDestination(PKHash{b}))),
                                          legacy->HaveCScript(CScriptID{MultisigScript(1, {a, b}, /*sorted=*/false)}));
                // A key the store lists but cannot give (while it is not locked) is a key lost.
                if (!w->IsCrypted()) {
                    size_t lost = 0;
                    for (const CKeyID& id : legacy->ListKeyIds()) {
                        CKey key;
                        lost += !legacy->GetKey(id, key);
                    }
                    out += tinyformat::format("legacy keys it cannot give %d\n", lost);
                }
            }
        }
        for (const std::string& d : descriptors) out += "  " + d + "\n";
        if (w->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS) && !w->IsCrypted()) {
            // A descriptor whose keys are not all there refuses the export of every one.
            out += tinyformat::format("private export %d\n",
                                      Answered([&] { Rpc(wallet::listdescriptors, "[true]", name); }));
        }
        out += "labels " + Rpc(wallet::listlabels, "[]", name).Serialize() + "\n";
        {
            LOCK(w->m_wallet_mutex);
            out +=
                tinyformat::format("address book %d, transactions %d\n", w->m_address_book.size(), w->mapWallet.size());
            const auto abandoned = std::count_if(w->mapWallet.begin(), w->mapWallet.end(),
                                                 [](const auto& entry) { return entry.second.isAbandoned(); });
            std::vector<COutPoint> locked;
            w->ListLockedOutputs(locked);
            out += tinyformat::format("abandoned %d, locked outputs %d\n", abandoned, locked.size());
        }
        // Confirmed coins only: what counts of the wallet's own unconfirmed payments follows the
        // memory pool, which this chain does not keep.
        out += tinyformat::format("balance %d\n", wallet::TallyBalance(*w, /*min_depth=*/1).m_mine_trusted);
        // Not the flag a load raises once it has cached the last hardened keys, which a new
        // wallet's keys already are.
        out += tinyformat::format("encrypted %d, flags %x\n", w->IsCrypted(),
                                  w->m_wallet_flags.load() & ~uint64_t{wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED});
        if (w->IsCrypted()) {
            for (const SecureString* p : {&PASSPHRASE, &NEW_PASSPHRASE}) {
                const bool unlocks = w->UnlockWithPassphrase(*p);
                w->Relock();
                out += tinyformat::format("unlocks with '%s' %d\n", std::string{p->begin(), p->end()}, unlocks);
            }
        }
        return out;
    }

    /** What the wallet's scripts own in the chain's coin set. */
    CAmount ScannedBalance(const CWallet& w) const
    {
        CAmount total = 0;
        for (const auto& [outpoint, coin] : m_scripted.utxos) {
            LOCK(w.m_wallet_mutex);
            if (w.IsMineScript(coin.out.scriptPubKey) != wallet::ISMINE_NO) total += coin.out.nValue;
        }
        return total;
    }

    /** Runs every operation under every plan with n = 0 (no fault), 1, 2, ... until the
     *  operation runs untouched, checking each run as the file's head says. */
    void RunTable(const std::vector<Operation>& operations)
    {
        test::FaultVfsScope vfs;
        const test::NamedFaultPlan plans[]{
            test::DISK_FILLS_AFTER_A_SYNC,
            {"a write error after a sync",
             {.op = test::FaultOp::WRITE,
              .counted = test::FaultOp::SYNC,
              .code = SQLITE_IOERR_WRITE,
              .persistent = false}},
        };
        for (const Operation& op : operations) {
            // The wallet as the operation starts from, copied for each run.
            const std::string base = std::string{op.name} + " base";
            const fs::path base_dir = m_dir.path() / base;
            if (op.prepare) {
                op.prepare(base);
                Unload(base);
            }
            const ChainState chain_before = SaveChain();
            const std::set<std::string> handed_out_before = m_handed_out;
            const uint32_t n_before = m_n;
            int run_count = 0;
            std::string before;
            std::string after;
            for (const auto& plan : plans) {
                int next = 0;
                for (int n = 0;; n = next) {
                    next = n + 1;
                    // A run without faults gives the state after, once.
                    if (n == 0 && run_count > 0) continue;
                    SCOPED_TRACE(tinyformat::format("%s, %s at operation %d", op.name, plan.name, n));
                    const std::string name = tinyformat::format("%s %d", op.name, run_count++);
                    RestoreChain(chain_before);
                    m_handed_out = handed_out_before;
                    m_n = n_before;
                    std::string error;
                    if (op.prepare && op.start != Operation::Start::NOTHING) {
                        fs::copy(base_dir, m_dir.path() / name, fs::copy_options::recursive);
                    }
                    if (op.prepare && op.start == Operation::Start::LOADED) {
                        ASSERT_TRUE(LoadExisting(name, error)) << error;
                    }
                    const std::string state_before = State(name);
                    if (n > 0) {
                        test::FaultPlan armed = plan.plan;
                        armed.nth = n;
                        vfs.Arm(armed);
                    }
                    g_refusal.clear();
                    const bool success = op.run(name);
                    m_refusal = g_refusal;
                    const bool fired = n > 0 && vfs.Fired();
                    // The positions whose syncs came with no write between them fail the write this
                    // one failed: its run is theirs.
                    if (fired) next = std::max(next, *vfs.CountAtFirstFailure() + 2);
                    MemoryIsTheFile(name, "after the operation");
                    CheckInProcess(op, name, success);
                    MemoryIsTheFile(name, "after the addresses and the signature");
                    vfs.Disarm();
                    Unload(name);
                    std::shared_ptr<CWallet> w = LoadExisting(name, error);
                    if (!w) {
                        // Only a wallet that was not there may be missing, and then its name is
                        // free for the operation to make it.
                        ASSERT_EQ(state_before, "absent") << error;
                        ASSERT_TRUE(op.run(name)) << "the name stays blocked: " << error;
                        Unload(name);
                    }
                    const std::string stored = State(name);
                    if (n == 0) {
                        ASSERT_TRUE(success) << m_refusal;
                        before = state_before;
                        after = stored;
                        if (op.changes) {
                            ASSERT_NE(before, after);
                        }
                    }
                    if (success) {
                        EXPECT_EQ(stored, after) << "answered success";
                    } else {
                        EXPECT_TRUE(fired) << "an error with no fault";
                        if (op.error_keeps_before) {
                            EXPECT_EQ(stored, before);
                        } else {
                            EXPECT_TRUE(stored == before || stored == after) << stored;
                        }
                    }
                    if (op.check) op.check(name, success);
                    if (w) CheckLoaded(*w, name, stored, op.balance_follows_chain);
                    w.reset();
                    Unload(name);
                    if (fs::is_directory(m_dir.path() / name)) {
                        for (const fs::directory_entry& entry : fs::directory_iterator{m_dir.path() / name}) {
                            EXPECT_EQ(fs::PathToString(entry.path().filename()).find("tmp"), std::string::npos)
                                << fs::PathToString(entry.path()) << " is left behind";
                        }
                    }
                    if (n > 0 && !fired) break;
                    ASSERT_LT(n, 500) << "the operation never ran untouched";
                }
            }
        }
    }

    /** While the fault is as the run left it, before any reload: the wallet `name` in memory is,
     *  field by field, what a fresh load of its files shows. */
    void MemoryIsTheFile(const std::string& name, const char* when)
    {
        std::shared_ptr<CWallet> w = Loaded(name);
        if (!w) return;
        test::WalletFingerprint memory = Compared(test::Fingerprint(*w));
        test::WalletFingerprint file = Compared(FreshLoad(*w, {PASSPHRASE, NEW_PASSPHRASE}));
        if (memory.contains("legacy pools")) {
            // The load tops up the legacy pools on a sound disk where the fault refused memory's
            // top-up: the keys it adds and the pools and chain counters they grow are its own.
            for (const char* field : {"legacy pools", "legacy chains"}) {
                memory.erase(field);
                file.erase(field);
            }
            std::erase_if(file, [&](const auto& field) {
                return field.first.starts_with("legacy key ") && !memory.contains(field.first);
            });
        }
        if (!w->StorageWarnings().empty()) {
            // Held in memory for a later write, as the warning says: the positions handed out.
            for (test::WalletFingerprint* print : {&memory, &file}) {
                std::erase_if(*print, [](const auto& field) { return field.first.starts_with("next "); });
            }
        }
        const std::vector<std::string> differences = test::FingerprintDifferences(memory, file);
        EXPECT_TRUE(differences.empty()) << when << ": " << testing::PrintToString(differences);
    }

    /** `print` without what no record holds: the derived ranges (see test::WithoutRanges), and
     *  whether an unconfirmed transaction is in the node's pool, with the balance that follows
     *  from it. A load asks the pool, and this chain takes every transaction a load submits
     *  again, a replaced one too. */
    static test::WalletFingerprint Compared(test::WalletFingerprint print)
    {
        print = test::WithoutRanges(std::move(print));
        print.erase("balance");
        for (auto& [name, value] : print) {
            if (name.starts_with("tx ") && value.starts_with("InMempool ")) {
                value = "Inactive (abandoned=0)" + value.substr(std::string_view{"InMempool"}.size());
            }
        }
        return print;
    }

    /** What must hold right after a run, before the wallet is loaded again: the faults that
     *  live in memory show only here. */
    void CheckInProcess(const Operation& op, const std::string& name, bool success)
    {
        if (!success) {
            for (const char* misleading : {"incorrect", "corrupt"}) {
                EXPECT_EQ(m_refusal.find(misleading), std::string::npos) << "the error says: " << m_refusal;
            }
        }
        std::shared_ptr<CWallet> w = Loaded(name);
        if (!w) return;
        UniValue info;
        const bool informed = Answered([&] { info = Rpc(wallet::getwalletinfo, "[]", name); });
        // A legacy wallet reads its oldest pool key from the file, which a failing disk may refuse.
        if (w->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS)) {
            ASSERT_TRUE(informed) << g_refusal;
        }
        if (w->IsCrypted()) {
            const bool open = !w->IsWalletLocked();
            EXPECT_EQ(open, op.unlocks && success) << (open ? "a key is left open" : "the unlock did not hold");
            if (open && informed) {
                EXPECT_GT(info["unlocked_until"].getInt<int64_t>(), 0) << "no relock is due";
            }
        }
        std::string own;
        for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA44, OutputType::MLDSA87}) {
            std::vector<std::string> addresses;
            // The receiving chain through its manager: getnewaddress would add a label too.
            (void)Answered([&] {
                LOCK(w->m_wallet_mutex);
                wallet::ScriptPubKeyMan* spkm = w->ActiveKeyManager(type, /*internal=*/false);
                if (!spkm) return;
                const util::Result<CTxDestination> dest = spkm->GetNewDestination(type);
                if (dest) addresses.push_back(DestinationToAddress(*dest));
            });
            std::string change;
            if (Answered([&] {
                    change = Rpc(wallet::getrawchangeaddress, "[\"" + FormatOutputType(type) + "\"]", name).AsString();
                })) {
                addresses.push_back(change);
            }
            for (const std::string& address : addresses) {
                EXPECT_FALSE(m_handed_out.contains(address)) << address << " handed out twice";
                m_handed_out.insert(address);
                if (own.empty()) own = address;
            }
        }
        if (!own.empty()) {
            const bool signs = Answered([&] { Rpc(wallet::signmessage, "[\"" + own + "\", \"m\"]", name); });
            EXPECT_EQ(signs, !w->IsCrypted() || !w->IsWalletLocked()) << g_refusal;
        }
    }

    /** What every wallet that loads after a run must show. */
    void CheckLoaded(CWallet& w, const std::string& name, const std::string& stored, bool balance_follows_chain)
    {
        {
            LOCK(w.m_wallet_mutex);
            for (const Txid& txid : m_scripted.broadcasts) {
                EXPECT_TRUE(w.mapWallet.contains(txid.ToUint256())) << txid.ToString() << " was sent but not stored";
            }
        }
        if (!w.IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET)) {
            if (w.IsCrypted()) {
                const bool changed = stored.find("'second words' 1") != std::string::npos;
                EXPECT_TRUE(w.UnlockWithPassphrase(changed ? NEW_PASSPHRASE : PASSPHRASE));
            }
            // A legacy wallet gives none of the default kind.
            const bool legacy = !w.IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS);
            using Request = std::pair<RPCHelpMan (*)(), const char*>;
            for (const Request& request : {Request{wallet::getnewaddress, legacy ? "[\"\", \"bech32\"]" : "[]"},
                                           Request{wallet::getrawchangeaddress, legacy ? "[\"bech32\"]" : "[]"}}) {
                std::string address;
                if (!Answered([&] { address = Rpc(request.first, request.second, name).AsString(); })) continue;
                EXPECT_FALSE(m_handed_out.contains(address)) << address << " handed out twice";
            }
        }
        MineOwnTransactions(w);
        if (balance_follows_chain) {
            EXPECT_EQ(wallet::TallyBalance(w).m_mine_trusted, ScannedBalance(w));
        }
    }

    struct ChainState {
        std::vector<uint256> active;
        std::map<uint256, CBlock> data;
        std::map<uint256, test::FakeChain::Block> blocks;
        std::map<COutPoint, Coin> utxos;
    };
    ChainState SaveChain() const { return {m_scripted.active, m_scripted.data, m_scripted.blocks, m_scripted.utxos}; }
    void RestoreChain(const ChainState& saved)
    {
        m_scripted.active = saved.active;
        m_scripted.data = saved.data;
        m_scripted.blocks = saved.blocks;
        m_scripted.utxos = saved.utxos;
        m_scripted.broadcasts.clear();
        m_scripted.mempool.clear();
    }

    /** The chain of the table, whose every block is at hand for a rescan. */
    struct WholeChain : test::ScriptedChain {
        bool hasBlocksInRange(const uint256&, int, std::optional<int>) override { return true; }
    };
    WholeChain m_scripted;
    uint32_t m_n{0};
    std::set<std::string> m_handed_out;
    /** Where backups go: outside the wallet directory. */
    test::TempDir m_outside;
    /** The backups that were answered as made. */
    std::set<fs::path> m_backups;
    /** The payment a row's prepared wallet sent. */
    std::string m_sent_txid;
    /** The transaction and proof of a payment in a pruned block, as importprunedfunds takes them. */
    std::string m_pruned_payment;
    /** The last payment Pay mined. */
    std::string m_paid_txid;
    /** What the last run's refusal said. */
    std::string m_refusal;
    /** The addresses a row's prepared wallet handed out for a payment. */
    std::vector<std::string> m_receiving;

    std::vector<Operation> CreationRows();
    std::vector<Operation> EncryptedCreationRows();
    std::vector<Operation> PassphraseRows();
    std::vector<Operation> CoinRows();
    std::vector<Operation> StoredStateRows();
    std::vector<Operation> AddressRows();
    std::vector<Operation> ImportRows();
    std::vector<Operation> FileRows();
    std::vector<Operation> MigrationRows();
    std::vector<Operation> KeyAndFlagRows();
    std::vector<Operation> LegacyRows();
    std::vector<Operation> LegacyKeyRows();
    /** A run that makes a new descriptor wallet with `flags` besides the descriptor flag,
     *  encrypted with `passphrase` unless it is empty. */
    std::function<bool(const std::string& name)> Creation(uint64_t flags, const char* passphrase);
    /** encryptwallet on the wallet `prepare` makes: all or nothing, the refusal naming the write. */
    Operation EncryptionRow(const char* name, const char* command,
                            std::function<void(const std::string& name)> prepare);
};

namespace {

/** A payment of 1 to an address no wallet here owns, at 1 token/vB, replaceable. */
std::string Outside() { return DestinationToAddress(WitnessV0KeyHash{uint160{}}); }
std::string SendToOutside() { return "[\"" + Outside() + "\", 1, \"\", \"\", false, true, null, \"unset\", null, 1]"; }

CKey FixedKey(unsigned char byte)
{
    CKey key;
    const std::vector<unsigned char> secret(32, byte);
    key.SetSecret(secret, /*compressed=*/true);
    return key;
}

} // namespace

Operation WalletFaultTable::EncryptionRow(const char* name, const char* command,
                                          std::function<void(const std::string& name)> prepare)
{
    return {.name = name,
            .command = command,
            .prepare = std::move(prepare),
            .run =
                [this](const std::string& wallet_name) {
                    return Answered([&] { Rpc(wallet::encryptwallet, "[\"first words\"]", wallet_name); });
                },
            .error_keeps_before = true,
            // A failed encryption says what the file refused, after the fixed text.
            .check =
                [this](const std::string&, bool success) {
                    if (!success) {
                        EXPECT_EQ(m_refusal.rfind(
                                      "Error: Failed to encrypt the wallet.: Unable to write the database file ", 0),
                                  0u)
                            << m_refusal;
                    }
                }};
}

std::function<bool(const std::string& name)> WalletFaultTable::Creation(uint64_t flags, const char* passphrase)
{
    return [this, flags, passphrase](const std::string& name) {
        wallet::DatabaseOptions options;
        options.must_create = true;
        options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS | flags;
        options.create_passphrase = passphrase;
        options.required_format = wallet::DatabaseFormat::SQLITE;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        return wallet::CreateWallet(m_context, name, std::nullopt, options, status, error, warnings) != nullptr;
    };
}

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

std::vector<Operation> WalletFaultTable::EncryptedCreationRows()
{
    return {
        {.name = "create encrypted",
         .run = Creation(0, "first words"),
         .error_keeps_before = false,
         .start = Operation::Start::NOTHING},
    };
}

std::vector<Operation> WalletFaultTable::PassphraseRows()
{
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
                 return Answered(
                     [&] { Rpc(wallet::walletpassphrasechange, "[\"first words\", \"second words\"]", name); });
             },
         .error_keeps_before = true,
         .check =
             [this](const std::string&, bool success) {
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
                 encrypted(name);
                 g_args.ForceSetValue("-keypool", "3");
             },
         .run =
             [this](const std::string& name) {
                 return Answered([&] { Rpc(wallet::walletpassphrase, "[\"first words\", 3]", name); });
             },
         .error_keeps_before = false,
         .changes = false,
         .unlocks = true},
    };
}

std::vector<Operation> WalletFaultTable::CoinRows()
{
    const auto funded = [this](const std::string& name) {
        Make(name);
        Fund(name);
    };
    const auto pays = [this](RPCHelpMan (*command)(), std::string params) {
        return
            [this, command, params](const std::string& name) { return Answered([&] { Rpc(command, params, name); }); };
    };
    CMutableTransaction unfunded;
    unfunded.vout.emplace_back(1 * COIN, ScriptForDestination(AddressToDestination(Outside())));
    const std::string unfunded_hex = EncodeHexTransaction(CTransaction{unfunded});
    const std::string fee = "{\"fee_rate\": 1}";
    return {
        {.name = "receive",
         .prepare =
             [this](const std::string& name) {
                 Make(name);
                 m_receiving = {NewAddress(name), NewAddress(name)};
             },
         // A block has no one to answer: whatever fails, the payment must be there after a load.
         .run =
             [this](const std::string& name) {
                 Pay(name, m_receiving, {3 * COIN, 3 * COIN});
                 // Records the disk did not take are told with the file and the system's reason.
                 for (const bilingual_str& warning : Loaded(name)->StorageWarnings()) {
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
                 m_sent_txid = Rpc(wallet::sendtoaddress, SendToOutside(), name).AsString();
             },
         .run =
             [this](const std::string& name) {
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
                 return Answered([&] { Rpc(wallet::removeprunedfunds, "[\"" + m_paid_txid + "\"]", name); });
             },
         .error_keeps_before = false,
         .balance_follows_chain = false},
    };
}

std::vector<Operation> WalletFaultTable::StoredStateRows()
{
    // A payment that left the pool, which a load does not bring back: one that may be abandoned.
    const auto sent = [this](const std::string& name) {
        Make(name);
        Fund(name);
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
        return wallet::MakeWalletInterface(m_context, Loaded(name));
    };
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
                 return window(name)->abandonTransaction(Txid::FromHex(m_sent_txid)->ToUint256());
             },
         .error_keeps_before = false},
        {.name = "persistent lock",
         .command = "lockunspent",
         .prepare = funded,
         .run =
             [this](const std::string& name) {
                 const std::string outputs = "[{\"txid\": \"" + m_paid_txid + "\", \"vout\": 0}, {\"txid\": \"" +
                                             m_paid_txid + "\", \"vout\": 1}]";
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
                 return window(name)->setAddressBookEntry(AddressToDestination(outside), "shop",
                                                          wallet::AddressPurpose::SEND);
             },
         .error_keeps_before = false},
        {.name = "address book removal from the window",
         .prepare =
             [this, outside](const std::string& name) {
                 Make(name);
                 Rpc(wallet::setlabel, "[\"" + outside + "\", \"shop\"]", name);
             },
         .run =
             [window, outside](const std::string& name) {
                 return window(name)->deleteAddressBookEntry(AddressToDestination(outside));
             },
         .error_keeps_before = false},
    };
}

std::vector<Operation> WalletFaultTable::AddressRows()
{
    const auto make = [this](const std::string& name) { Make(name); };
    return {
        {.name = "address request",
         .command = "getnewaddress",
         .prepare = make,
         .run = [this](const std::string& name) { return Answered([&] { NewAddress(name); }); },
         .error_keeps_before = false},
        {.name = "change address request",
         .command = "getrawchangeaddress",
         .prepare = make,
         .run =
             [this](const std::string& name) {
                 return Answered([&] { NewAddress(name, wallet::getrawchangeaddress); });
             },
         .error_keeps_before = false,
         // Only the change index moves, and the address must not come again.
         .changes = false},
        {.name = "refill",
         .command = "keypoolrefill",
         .prepare = make,
         // Far past the pool: the disk meets it part-way, and the requests that follow must find
         // the pools as the file holds them.
         .run = [this](const std::string& name) { return Answered([&] { Rpc(wallet::keypoolrefill, "[12]", name); }); },
         .error_keeps_before = false,
         .changes = false},
    };
}

std::vector<Operation> WalletFaultTable::ImportRows()
{
    const std::string xprv = test::FixedXprv(7);
    const std::string imported = AppendDescriptorChecksum("wpkh(" + xprv + "/0/*)");
    const std::string single = AppendDescriptorChecksum("wpkh(" + xprv + "/1/5)");
    // An import of the one request `request`; success only when that request succeeded.
    const auto import = [this](const std::string& request) {
        return [this, request](const std::string& name) {
            UniValue reply;
            if (!Answered([&] { reply = Rpc(wallet::importdescriptors, "[[" + request + "]]", name); })) return false;
            if (reply[0]["success"].IsTrue()) return true;
            g_refusal = reply[0]["error"]["message"].GetValStr();
            return false;
        };
    };
    // A failed import says which descriptor, then what the file refused.
    const auto refused_import = [this](const std::string& name, bool success) {
        if (!success) {
            EXPECT_EQ(m_refusal.rfind("Could not add descriptor '", 0), 0u) << m_refusal;
            EXPECT_NE(m_refusal.find("': Unable to write the database file " +
                                     fs::PathToString(m_dir.path() / name / "wallet.dat")),
                      std::string::npos)
                << m_refusal;
        }
    };
    const auto make = [this](const std::string& name) { Make(name); };
    return {
        {.name = "import of descriptors",
         .command = "importdescriptors",
         .prepare =
             [this, imported](const std::string& name) {
                 Make(name);
                 // A coin the imported descriptor owns, found by the import's scan.
                 Pay(name, {DescriptorAddress(imported, 0)}, {2 * COIN});
             },
         .run = import("{\"desc\": \"" + imported + "\", \"timestamp\": 0, \"range\": [0, 1]}"),
         .error_keeps_before = false,
         .check = refused_import},
        {.name = "import of a wider range",
         .prepare =
             [this, import, imported](const std::string& name) {
                 Make(name);
                 ASSERT_TRUE(import("{\"desc\": \"" + imported + "\", \"timestamp\": 0, \"range\": [0, 1]}")(name))
                     << g_refusal;
             },
         .run = import("{\"desc\": \"" + imported + "\", \"timestamp\": 0, \"range\": [0, 6]}"),
         .error_keeps_before = false,
         .check = refused_import},
        {.name = "new descriptor",
         .command = "createwalletdescriptor",
         .prepare =
             [this, import, imported](const std::string& name) {
                 Make(name);
                 // A second key the wallet holds, whose ML-DSA-87 descriptors it lacks.
                 ASSERT_TRUE(import("{\"desc\": \"" + imported + "\", \"timestamp\": 0}")(name)) << g_refusal;
             },
         .run =
             [this](const std::string& name) {
                 const std::string hdkey = EncodeExtendedPubKey(test::FixedExtKey(7).ToExtPubKey());
                 return Answered([&] {
                     Rpc(wallet::createwalletdescriptor, "[\"mldsa87\", {\"hdkey\": \"" + hdkey + "\"}]", name);
                 });
             },
         .error_keeps_before = true,
         .check =
             [this](const std::string&, bool success) {
                 if (!success) {
                     EXPECT_NE(m_refusal.find("Unable to write the database file"), std::string::npos) << m_refusal;
                 }
             }},
        {.name = "import of a labelled descriptor",
         .prepare = make,
         .run = import("{\"desc\": \"" + single + "\", \"timestamp\": 0, \"label\": \"gift\"}"),
         .error_keeps_before = false,
         .check = refused_import},
    };
}

std::vector<Operation> WalletFaultTable::FileRows()
{
    const auto funded = [this](const std::string& name) {
        Make(name);
        Fund(name);
    };
    const fs::path source = m_outside.path() / "restore source.bak";
    return {
        {.name = "backup",
         .command = "backupwallet",
         .prepare = funded,
         .run =
             [this](const std::string& name) {
                 const fs::path dest = m_outside.path() / (name + ".bak");
                 const bool made =
                     Answered([&] { Rpc(wallet::backupwallet, "[\"" + fs::PathToString(dest) + "\"]", name); });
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
                 if (!success) return;
                 const std::string copy = name + " restored";
                 const std::string stored = State(name);
                 Rpc(wallet::restorewallet,
                     "[\"" + copy + "\", \"" + fs::PathToString(m_outside.path() / (name + ".bak")) + "\"]", name);
                 EXPECT_EQ(State(copy), stored) << "the backup is not the wallet";
                 Unload(copy);
             }},
        {.name = "restore",
         .command = "restorewallet",
         .prepare =
             [this, funded, source](const std::string& name) {
                 funded(name);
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
         .start = Operation::Start::FILES},
        {.name = "unload",
         .command = "unloadwallet",
         .prepare = funded,
         .run =
             [this](const std::string& name) {
                 std::erase(m_wallets, Loaded(name));
                 return Answered([&] { Rpc(wallet::unloadwallet, "[]", name); });
             },
         .error_keeps_before = false,
         .changes = false},
    };
}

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
                 m_handed_out.insert(address);
                 Pay(name, {address}, {3 * COIN});
                 Unload(name);
                 const std::vector<std::pair<std::string, std::string>> records =
                     test::AllRecordBytes(*test::OpenFaultyDatabase(m_dir.path() / name));
                 fs::remove_all(m_dir.path() / name);
                 fs::create_directories(m_dir.path() / name);
                 test::WriteBytesFile(m_dir.path() / name / "wallet.dat", test::BtreeWriter::Build(records));
             },
         .run = [this](const std::string& name) { return Answered([&] { Rpc(wallet::migratewallet, "[]", name); }); },
         .error_keeps_before = false,
         .start = Operation::Start::FILES},
    };
}

std::vector<Operation> WalletFaultTable::KeyAndFlagRows()
{
    return {
        {.name = "flag",
         .command = "setwalletflag",
         .prepare = [this](const std::string& name) { Make(name); },
         .run =
             [this](const std::string& name) {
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
        {.name = "new seed",
         .command = "sethdseed",
         .prepare = [this](const std::string& name) { Create(name, 0); },
         .run = [this](const std::string& name) { return Answered([&] { Rpc(wallet::sethdseed, "[]", name); }); },
         .error_keeps_before = false,
         .changes = false},
        {.name = "upgrade",
         .command = "upgradewallet",
         .prepare = [this](const std::string& name) { Create(name, 0); },
         .run = [this](const std::string& name) { return Answered([&] { Rpc(wallet::upgradewallet, "[]", name); }); },
         .error_keeps_before = false,
         .changes = false},
    };
}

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
    const auto whole = [unwritten](Operation op) {
        if (!op.check) op.check = unwritten;
        return op;
    };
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
                       if (!Answered([&] { reply = Rpc(wallet::importmulti, multi, name); })) return false;
                       if (reply[0]["success"].IsTrue()) return true;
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
                 const fs::path dest = m_outside.path() / (name + ".dump");
                 return Answered([&] { Rpc(wallet::dumpwallet, "[\"" + fs::PathToString(dest) + "\"]", name); });
             },
         .error_keeps_before = false,
         .changes = false},
    };
}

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

TEST_F(WalletFaultTable, AddressesAreHandedOutOnce) { RunTable(AddressRows()); }

TEST_F(WalletFaultTable, ImportedDescriptorsAreHandedOutOnce) { RunTable(ImportRows()); }

TEST_F(WalletFaultTable, BackupRestoreLoadAndUnloadLeaveWholeFiles) { RunTable(FileRows()); }

TEST_F(WalletFaultTable, MigrationLeavesWholeFiles) { RunTable(MigrationRows()); }

TEST_F(WalletFaultTable, FlagsAndNewKeysFollowTheFile) { RunTable(KeyAndFlagRows()); }

TEST_F(WalletFaultTable, LegacyImportsAndDumpsKeepTheWalletWhole) { RunTable(LegacyRows()); }

TEST_F(WalletFaultTable, LegacyAddressesChangeAndEncryptionFollowTheFile) { RunTable(LegacyKeyRows()); }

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
        EXPECT_EQ(rows.contains(name) + NEVER_WRITE.contains(name), 1)
            << name << " must be a row or one that never writes";
    }
}

// A sweep keeps its destination once its transaction is out, whatever the file says: a pool
// entry the disk would not let go of is still the key of a paid address, and the next load must
// not hand it out again.
TEST_F(WalletFaultTable, AKeyKeptWhileItsPoolEntryStaysIsUsedAfterALoad)
{
    test::FaultVfsScope vfs;
    Create("w", 0);
    std::string address;
    {
        std::shared_ptr<CWallet> w = Loaded("w");
        LOCK(w->m_wallet_mutex);
        wallet::ReservedDestination reserved{w.get(), OutputType::BECH32};
        const util::Result<CTxDestination> dest = reserved.Reserve(/*internal=*/false);
        ASSERT_TRUE(dest) << util::ErrorString(dest).original;
        address = DestinationToAddress(*dest);
        vfs.Arm({.op = test::FaultOp::WRITE, .code = SQLITE_FULL});
        reserved.KeepInUse();
        EXPECT_TRUE(vfs.Fired());
        vfs.Disarm();
    }
    Pay("w", {address}, {COIN});
    Unload("w");
    std::string error;
    ASSERT_TRUE(LoadExisting("w", error)) << error;
    for (RPCHelpMan (*command)() : {wallet::getnewaddress, wallet::getnewaddress, wallet::getrawchangeaddress}) {
        const std::string params = command == wallet::getnewaddress ? "[\"\", \"bech32\"]" : "[\"bech32\"]";
        EXPECT_NE(Rpc(command, params, "w").AsString(), address) << "a paid address handed out again";
    }
}

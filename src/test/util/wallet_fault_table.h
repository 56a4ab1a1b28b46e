#ifndef HALMIRET_TEST_UTIL_WALLET_FAULT_TABLE_H
#define HALMIRET_TEST_UTIL_WALLET_FAULT_TABLE_H

// The fixture of the wallet fault tables: a table is a list of operations (`Operation`), each run
// by `RunTable`.
//
// Every wallet operation that writes, on a disk that fails its first, second, third ... write or
// sync in turn, until the operation runs untouched; once with a disk that stays full, once with
// an I/O error that passes. Every wallet command is a row of a table or on the list of those that
// never write.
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

#include <test/util/sqlite_fault_vfs.h>
#include <test/util/wallet_fingerprint.h>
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
#include <script/key_io.h>
#include <script/solver.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <wallet/load.h>
#include <wallet/receive.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/wallets.h>
#include <wallet/scriptpubkeyman_legacy.h>

#include <script/outputtype.h>
#include <util/hex.h>
#include <wallet/rpc/signing.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

using wallet::CWallet;

inline const SecureString PASSPHRASE{"first words"};
inline const SecureString NEW_PASSPHRASE{"second words"};

/** The clock of the test: every block is of this time, and so is every key. */
inline constexpr int64_t NOW{test::SCRIPTED_TIME};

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

/** What the last refused call said, and its code. */
inline std::string g_refusal;
inline int g_refusal_code{0};

/** A key of fixed bytes, for the commands that import one. */
inline CKey FixedKey(unsigned char byte = 0x5a)
{
    CKey key;
    const std::vector<unsigned char> secret(32, byte);
    key.SetSecret(secret, /*compressed=*/true);
    return key;
}

/** Whether `call` answered success: the command server answers what it throws as errors. */
inline bool Answered(const std::function<void()>& call)
{
    try {
        call();
        return true;
    } catch (const UniValue& error) {
        g_refusal = error["message"].IsStr() ? error["message"].GetValStr() : error.Serialize();
        g_refusal_code = error["code"].IsNum() ? error["code"].getInt<int>() : 0;
        return false;
    } catch (const std::exception& e) {
        g_refusal = e.what();
        g_refusal_code = -1;
        return false;
    }
}

/** A payment of 1 to an address no wallet here owns, at 1 token/vB, replaceable. */
inline std::string Outside() { return DestinationToAddress(WitnessV0KeyHash{uint160{}}); }
inline std::string SendToOutside()
{
    return "[\"" + Outside() + "\", 1, \"\", \"\", false, true, null, \"unset\", null, 1]";
}

/** The chain of the table, whose every block is at hand for a rescan. */
struct WholeChain : test::ScriptedChain {
    bool hasBlocksInRange(const uint256&, int, std::optional<int>) override { return true; }
};

class WalletFaultTable : public ScriptedFreshLoadFixture<WholeChain>
{
protected:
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
                    g_refusal_code = 0;
                    const bool success = op.run(name);
                    m_refusal = g_refusal;
                    m_refusal_code = g_refusal_code;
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
    /** What the last run's refusal said, and its code (-1 for an error no command turned into
     *  one: the server answers that so). */
    std::string m_refusal;
    int m_refusal_code{0};
    /** The text an encryption answered. */
    std::string m_answer;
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

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_FAULT_TABLE_H

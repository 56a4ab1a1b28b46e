// Loading the wallet's transactions, locked outputs and next order position, with the repairs
// and upgrades of transaction records in old formats.

#include <wallet/walletdb_load.h>

#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <wallet/transaction.h>
#include <wallet/transaction_state.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wallet {

namespace {

// Records written by these versions keep the real "time received is tx time" flag after the
// fields of today's layout (or lost it, when nothing follows).
constexpr unsigned int OLD_FORMAT_FIRST{31404};
constexpr unsigned int OLD_FORMAT_LAST{31703};

/** Whether a confirmed transaction spends, directly or further down, an output of `txid`. Such
 *  a spender shows the transaction is in a block whatever its own record says. */
bool HasConfirmedDescendant(const CWallet& wallet, const uint256& txid) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    std::set<uint256> todo{txid};
    std::set<uint256> done;
    while (!todo.empty()) {
        const uint256 now = *todo.begin();
        todo.erase(todo.begin());
        done.insert(now);
        const auto it = wallet.mapWallet.find(now);
        if (it == wallet.mapWallet.end()) continue;
        const CWalletTx& wtx = it->second;
        if (now != txid && (wtx.isConfirmed() || wtx.IsInMempool())) return true;
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            auto [first, last] = wallet.m_tx_spends.equal_range(COutPoint{wtx.GetHash(), i});
            for (auto s = first; s != last; ++s) {
                if (!done.contains(s->second)) todo.insert(s->second);
            }
        }
    }
    return false;
}

/** Room in the transaction map and the spends index for as many transactions as the file's next
 *  order position counts (each transaction the wallet stored took one), so that neither rehashes
 *  while the records are read. The value is only a hint: a missing or undecodable one makes no
 *  room, and a huge one no more than the cap; the record itself is read with the others. */
void ReserveForTransactions(CWallet& wallet, DatabaseBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    constexpr int64_t MAX_RESERVED{1 << 20};
    DataStream value;
    if (!batch.ReadKey(RecordPrefix(DBKeys::ORDERPOSNEXT), value)) return;
    int64_t next{0};
    try {
        value >> next;
    } catch (const std::exception&) {
        return;
    }
    if (next <= 0) return;
    const size_t room = static_cast<size_t>(std::min(next, MAX_RESERVED));
    wallet.mapWallet.reserve(room);
    wallet.m_tx_spends.reserve(room);
}

/** Whether a block the stored confirmations name is ahead of the chain (above its tip, on the
 *  way from it), or not yet in the block index or placed while the node is loading blocks or in
 *  its initial download: the best block the file holds may be one a scan wrote below the
 *  wallet's height on purpose. */
bool RecordsAheadOfChain(CWallet& wallet, const std::set<uint256>& blocks)
{
    if (!wallet.m_chain || blocks.empty()) return false;
    interfaces::Chain& chain = *wallet.m_chain;
    const std::optional<int> tip_height = chain.getTipHeight();
    if (!tip_height) return false;
    const uint256 tip_hash = chain.getBlockHash(*tip_height);
    const bool loading = chain.isLoadingBlocks() || chain.inInitialBlockDownload();
    for (const uint256& hash : blocks) {
        int height{-1};
        if (!chain.findBlock(hash, interfaces::FoundBlock{}.height(height))) {
            if (loading) return true;
            continue;
        }
        if (height <= *tip_height) continue;
        if (loading) return true;
        uint256 ancestor;
        if (chain.findAncestorByHeight(hash, *tip_height, interfaces::FoundBlock{}.hash(ancestor)) &&
            ancestor == tip_hash) {
            return true;
        }
    }
    return false;
}

} // namespace

DBErrors LoadTxRecords(CWallet* pwallet, DatabaseBatch& batch, std::vector<uint256>& upgraded, bool& any_unordered,
                       bool chain_behind)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    any_unordered = false;
    DBErrors result = DBErrors::LOADED_OK;

    ReserveForTransactions(*pwallet, batch);
    std::vector<std::pair<int64_t, CWalletTx*>> pending_order;
    std::set<uint256> confirming_blocks;
    const LoadResult txs = LoadRecords(
        pwallet, batch, DBKeys::TX,
        [&upgraded, &any_unordered, &pending_order, &confirming_blocks](CWallet* wallet, DataStream& key,
                                                                        DataStream& value, std::string& err) {
            AssertLockHeld(wallet->m_wallet_mutex);
            uint256 hash;
            key >> hash;
            DBErrors record_result = DBErrors::LOADED_OK;
            bool id_mismatch = false;
            const auto fill = [&](CWalletTx& wtx, bool new_tx) {
                if (!new_tx) {
                    err = "Error: Corrupt transaction found. This can be fixed by removing transactions from wallet "
                          "and rescanning.";
                    record_result = DBErrors::CORRUPTED;
                    return false;
                }
                value >> wtx;
                if (wtx.GetHash().ToUint256() != hash) {
                    id_mismatch = true;
                    return false;
                }
                if (wtx.fTimeReceivedIsTxTime >= OLD_FORMAT_FIRST && wtx.fTimeReceivedIsTxTime <= OLD_FORMAT_LAST) {
                    if (value.empty()) {
                        wallet->WalletLogPrintf("LoadWallet() repairing tx ver=%d %s\n", wtx.fTimeReceivedIsTxTime,
                                                hash.ToString());
                        wtx.fTimeReceivedIsTxTime = 0;
                    } else {
                        uint8_t flag;
                        uint8_t unused_byte;
                        std::string unused_text;
                        value >> flag >> unused_byte >> unused_text;
                        wallet->WalletLogPrintf("LoadWallet() upgrading tx ver=%d %d %s\n", wtx.fTimeReceivedIsTxTime,
                                                flag, hash.ToString());
                        wtx.fTimeReceivedIsTxTime = flag;
                    }
                    upgraded.push_back(hash);
                }
                if (wtx.nOrderPos == -1) any_unordered = true;
                if (const auto* confirmed = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
                    confirming_blocks.insert(confirmed->confirmed_block_hash);
                }
                return true;
            };
            if (!wallet->InsertLoadedTransaction(hash, fill, &pending_order)) {
                record_result = WorseOf(record_result, DBErrors::RESCAN_REQUIRED);
                // The new entry would sit under an id that is not its transaction's: every later
                // lookup by either id would go wrong. The rescan brings the real one back.
                if (id_mismatch) {
                    if (const CWalletTx* refused = wallet->FindWalletTx(hash)) wallet->UnlinkSpends(*refused);
                    wallet->mapWallet.erase(hash);
                }
            }
            return record_result;
        });
    pwallet->IndexLoadedOrder(std::move(pending_order));
    result = WorseOf(result, txs.m_code);

    const LoadResult locked = LoadRecords(
        pwallet, batch, DBKeys::LOCKED_UTXO, [](CWallet* wallet, DataStream& key, DataStream&, std::string&) {
            AssertLockHeld(wallet->m_wallet_mutex);
            uint256 hash;
            uint32_t n;
            key >> hash >> n;
            (void)wallet->LockOutput(COutPoint{Txid::FromUint256(hash), n}); // in memory only: cannot fail
            return DBErrors::LOADED_OK;
        });
    result = WorseOf(result, locked.m_code);

    const LoadResult order = LoadRecords(pwallet, batch, DBKeys::ORDERPOSNEXT,
                                         [](CWallet* wallet, DataStream&, DataStream& value, std::string& err) {
                                             AssertLockHeld(wallet->m_wallet_mutex);
                                             try {
                                                 value >> wallet->m_order_pos_next;
                                             } catch (const std::exception& e) {
                                                 err = e.what();
                                                 return DBErrors::NONCRITICAL_PROBLEM;
                                             }
                                             return DBErrors::LOADED_OK;
                                         });
    result = WorseOf(result, order.m_code);

    // A coinbase in no block can never confirm again: its block was disconnected. Not so while
    // the chain has not reached the block the wallet stored (a crash lost the node's newest
    // blocks, or a reindex is rebuilding them): the block may yet come, and abandoning the
    // coinbase would abandon the wallet's pending payments from it too, never to be sent.
    if (chain_behind || RecordsAheadOfChain(*pwallet, confirming_blocks)) return result;
    std::vector<CWalletTx*> stale;
    for (auto& [hash, wtx] : pwallet->mapWallet) {
        if (!wtx.IsCoinBase() || !std::holds_alternative<TxStateInactive>(wtx.m_state)) continue;
        // A stored spender that is confirmed contradicts the coinbase's own record; abandoning
        // would have to undo a confirmation, so the coinbase is left for the chain to settle.
        if (HasConfirmedDescendant(*pwallet, hash)) continue;
        stale.push_back(&wtx);
    }
    // A branch left behind can hold thousands of the wallet's coinbases: their records go in
    // groups, each one database transaction, and a stop is answered between groups. A group the
    // file did not take stays as stored, and is abandoned again at the next load.
    for (size_t first = 0; first < stale.size(); first += LOAD_CHANGE_GROUP) {
        if (LoadStopRequested(*pwallet)) return DBErrors::INTERRUPTED;
        const size_t last = std::min(stale.size(), first + LOAD_CHANGE_GROUP);
        (void)pwallet->RunInSharedTxn("abandoning stale coinbases", [&] {
            AssertLockHeld(pwallet->m_wallet_mutex);
            // Never refused: a coinbase is in no pool, and this one is in no block.
            for (size_t i = first; i < last; ++i) (void)pwallet->AbandonTransaction(*stale[i]);
        });
    }
    return result;
}

} // namespace wallet

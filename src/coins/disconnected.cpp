/*
 * Keeps transactions in a list ordered for eviction, with an index from txid to list position and
 * a running total of their estimated heap use. Adding, evicting and removing must change all three
 * together, because the destructor asserts that each has come back to empty or zero.
 */
#include <coins/disconnected.h>

#include <coins/coin.h>

#include <cassert>
#include <exception>

size_t RecursiveDynamicUsage(const CTransaction& tx)
{
    // Adding and removing a transaction must yield the same figure, or the running total would
    // drift. Capacities are counted, not sizes, since they are what the heap holds.
    size_t usage = 192 + MallocUsage(tx.vin.capacity() * sizeof(CTxIn)) + MallocUsage(tx.vout.capacity() * sizeof(CTxOut));
    for (const CTxIn& in : tx.vin) {
        usage += MallocUsage(in.scriptSig.allocated_memory());
        usage += MallocUsage(in.scriptWitness.stack.capacity() * sizeof(std::vector<unsigned char>));
        for (const auto& item : in.scriptWitness.stack) usage += MallocUsage(item.capacity());
    }
    for (const CTxOut& out : tx.vout) usage += MallocUsage(out.scriptPubKey.allocated_memory());
    return usage;
}

DisconnectedBlockTransactions::~DisconnectedBlockTransactions()
{
    if (std::uncaught_exceptions() > 0) {
        // Aborting here would hide the error that is unwinding the stack.
        Clear();
        return;
    }
    assert(queuedTx.empty());
    assert(iters_by_txid.empty());
    assert(cachedInnerUsage == 0);
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::AddTransactionsFromBlock(std::span<const CTransactionRef> vtx)
{
    iters_by_txid.reserve(iters_by_txid.size() + vtx.size());
    // Walking backwards puts a transaction that spends another from the same block nearer the
    // front, so eviction takes the child before its parent.
    for (auto it = vtx.rbegin(); it != vtx.rend(); ++it) {
        const CTransactionRef& tx = *it;
        if (tx->IsCoinBase()) continue;
        auto pos = queuedTx.insert(queuedTx.end(), tx);
        const auto [_, inserted] = iters_by_txid.emplace(tx->GetHash().ToUint256(), pos);
        assert(inserted);
        cachedInnerUsage += RecursiveDynamicUsage(*tx);
    }
    std::vector<CTransactionRef> evicted;
    // Erasing entries does not shrink the bucket array, which the estimate includes, so the empty
    // check ends the loop if that alone exceeds the bound.
    while (!queuedTx.empty() && DynamicMemoryUsage() > m_max_mem_usage) {
        CTransactionRef& head = queuedTx.front();
        // The usage and txid are read through head, so both steps must come before the move
        // empties it.
        cachedInnerUsage -= RecursiveDynamicUsage(*head);
        iters_by_txid.erase(head->GetHash().ToUint256());
        evicted.push_back(std::move(head));
        queuedTx.pop_front();
    }
    return evicted;
}

void DisconnectedBlockTransactions::RemoveForBlock(std::span<const CTransactionRef> vtx)
{
    if (queuedTx.empty()) return;
    for (const auto& tx : vtx) {
        const auto it = iters_by_txid.find(tx->GetHash().ToUint256());
        if (it == iters_by_txid.end()) continue;
        // Needs the list node alive, so it precedes both erasures.
        cachedInnerUsage -= RecursiveDynamicUsage(**it->second);
        queuedTx.erase(it->second);
        iters_by_txid.erase(it);
    }
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::TakeQueuedTransactions()
{
    std::vector<CTransactionRef> out(std::make_move_iterator(queuedTx.begin()), std::make_move_iterator(queuedTx.end()));
    // The list still holds moved-from pointers here; clearing drops them along with the index and
    // total.
    Clear();
    return out;
}

void DisconnectedBlockTransactions::Clear()
{
    cachedInnerUsage = 0;
    iters_by_txid.clear();
    queuedTx.clear();
}

size_t DisconnectedBlockTransactions::DynamicMemoryUsage() const
{
    return cachedInnerUsage + 48 * queuedTx.size() + 64 * iters_by_txid.size() + MallocUsage(sizeof(void*) * iters_by_txid.bucket_count());
}

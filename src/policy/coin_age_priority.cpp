/*
 * Computes coin-age priority: input value times confirmations, divided by a transaction size that
 * is reduced for its inputs. GetTransactionPriority sums over the inputs, PriorityFromInputValue
 * and CoinAgeFromPriority convert between sum and quotient, and AdvancePriority moves a cached
 * result to another height without looking up coins.
 */
#include <policy/coin_age_priority.h>

#include <coins/coins.h>
#include <util/check.h>

#include <algorithm>

uint32_t CalculateModifiedSize(const CTransaction& tx, uint32_t nTxSize)
{
    Assert(nTxSize > 0);
    // Signature-script bytes up to a typical spend are not charged, so that spending many small
    // coins is not penalised against spending one.
    for (const CTxIn& txin : tx.vin) {
        const uint32_t offset = 41 + static_cast<uint32_t>(std::min<size_t>(110, txin.scriptSig.size()));
        // An input's discount is skipped whole unless it leaves at least one byte, so the result
        // is never 0. With size 192 and a 107-byte script, 192 - 148 = 44.
        if (nTxSize > offset) nTxSize -= offset;
    }
    return nTxSize;
}

CoinAgeCache GetTransactionPriority(const CTransaction& tx, const CCoinsViewCache& view, int32_t nHeight)
{
    CoinAgeCache result;
    if (tx.IsCoinBase()) return result;
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin = view.CoinAt(txin.prevout);
        // Skipped coins add to neither sum. A coin at exactly nHeight has age 0 but still counts
        // towards in_chain_value.
        if (coin.IsSpent() || static_cast<int64_t>(coin.nHeight) > nHeight) continue;
        const int32_t age = static_cast<int32_t>(static_cast<uint32_t>(nHeight) - coin.nHeight);
        result.coin_age += static_cast<double>(coin.out.nValue) * static_cast<double>(age);
        result.in_chain_value += coin.out.nValue;
    }
    return result;
}

double PriorityFromInputValue(uint64_t mod_size, double coin_age)
{
    if (mod_size == 0) return 0;
    return coin_age / static_cast<double>(mod_size);
}

double CoinAgeFromPriority(uint64_t mod_size, double priority)
{
    return priority * static_cast<double>(mod_size);
}

double AdvancePriority(double cached_priority, int32_t cached_height, CAmount in_chain_input_value, uint64_t mod_size,
                       int32_t height)
{
    // A height below the cached one gives a negative count, which lowers the priority.
    const int32_t blocks = static_cast<int32_t>(static_cast<uint32_t>(height) - static_cast<uint32_t>(cached_height));
    return cached_priority + static_cast<double>(blocks) * static_cast<double>(in_chain_input_value) /
                                 static_cast<double>(mod_size);
}

double PriorityAtHeight(double cached_priority, int32_t cached_height, CAmount in_chain_input_value, uint64_t mod_size,
                        int32_t height)
{
    // Going back far enough would turn the estimate negative, so it stops at 0.
    return std::max(0.0, AdvancePriority(cached_priority, cached_height, in_chain_input_value, mod_size, height));
}

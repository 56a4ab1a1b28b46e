/*
 * Resolves a caller's set of outpoints in one pass through a temporary pool view layered over the
 * active coins cache.
 */
#include <node/coin.h>

#include <node/context.h>
#include <txmempool.h>
#include <validation.h>

#include <cassert>
#include <utility>

namespace node {

void FindCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    assert(node.mempool);
    assert(node.chainman);
    LOCK2(cs_main, node.mempool->cs);
    CCoinsViewCache& chain_view = node.chainman->ActiveChainstate().CoinsTip();
    CCoinsViewMemPool mempool_view(&chain_view, *node.mempool);
    // Only the mapped values change, never the keys, so filling during the walk is sound.
    for (auto& [outpoint, coin] : coins) {
        if (auto found = mempool_view.GetCoin(outpoint)) {
            coin = std::move(*found);
        } else {
            coin.Clear();
        }
    }
}

} // namespace node

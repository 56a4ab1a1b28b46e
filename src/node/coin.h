#ifndef HALMIRET_NODE_COIN_H
#define HALMIRET_NODE_COIN_H

// Looking up coins as the node sees them right now: the active chain state's coins with the
// memory pool's outputs on top. The raw-transaction commands use it to learn the amounts and
// scripts of the outputs a transaction spends.

#include <coins/coins.h>
#include <primitives/transaction.h>

#include <map>

namespace node {

struct NodeContext;

/** Fills every entry of `coins` with the coin its outpoint names in the active chain state or
 *  the memory pool, or with an empty (spent) coin when neither holds it, whatever the entry held
 *  before. An output spent only by a pool transaction still counts as unspent: the view looks at
 *  the pool's transactions, not at their spends.
 *
 *  The node must have a memory pool and a chain-state manager (asserted). Takes cs_main and then
 *  the pool's lock for the whole lookup, so tip and pool cannot change in between. */
void FindCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins);

} // namespace node

#endif

#ifndef HALMIRET_INDEX_STARTUP_H
#define HALMIRET_INDEX_STARTUP_H

// What the node's start-up does with its indexes once they are initialised: check that the block
// data every lagging index will read is still there, then start each index's sync thread. Runs on
// the start-up's block-import thread, without cs_main held.

namespace node {
struct NodeContext;
}

/** Starts the sync thread of every index of `node.indexes`, in order. False after showing a
 *  start-up error when an index needs block data that has been pruned, or when a thread fails to
 *  start (later indexes are then not started). */
[[nodiscard]] bool StartIndexBackgroundSync(node::NodeContext& node);

#endif

#ifndef HALMIRET_NODE_DATABASE_ARGS_H
#define HALMIRET_NODE_DATABASE_ARGS_H

// The key-value databases' tuning options (-forcecompactdb, -dbfilesize). An absent option
// leaves its field as the caller set it. Never fails, never throws.

class ArgsManager;
struct DBTuning;

namespace node {

void ReadDatabaseArgs(const ArgsManager& args, DBTuning& options);

} // namespace node

#endif

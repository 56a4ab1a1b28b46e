#ifndef HALMIRET_NODE_DATABASE_ARGS_H
#define HALMIRET_NODE_DATABASE_ARGS_H

// The key-value databases' tuning options (-forcecompactdb, -dbfilesize) and how the coins
// cache is written (-dbbatchsize, -dbcrashratio). An absent option leaves its field as the
// caller set it. Never fail, never throw.

class ArgsManager;
struct CoinsDBOptions;
struct DBTuning;

namespace node {

void ReadDatabaseArgs(const ArgsManager& args, DBTuning& options);
void ReadCoinsViewArgs(const ArgsManager& args, CoinsDBOptions& options);

} // namespace node

#endif

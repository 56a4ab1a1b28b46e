#ifndef HALMIRET_RPC_REGISTER_H
#define HALMIRET_RPC_REGISTER_H

// The registration functions of the RPC command groups. Each appends its group's commands to the
// table in the group's fixed order; start-up calls them once, before the server starts.

class CRPCCommandTable;

/** The mining and block-generation commands. */
void RegisterMiningRpcCommands(CRPCCommandTable& table);

#endif // HALMIRET_RPC_REGISTER_H

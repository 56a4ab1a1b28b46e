#ifndef HALMIRET_RPC_REGISTER_H
#define HALMIRET_RPC_REGISTER_H

// The registration functions of the RPC command groups. Start-up calls each once, before the
// RPC server runs; each appends its group's entries to the table in its own fixed order.

class CRPCCommandTable;

void RegisterRawTransactionRpcCommands(CRPCCommandTable& table);
void RegisterTxoutProofRpcCommands(CRPCCommandTable& table);

#endif // HALMIRET_RPC_REGISTER_H

#ifndef HALMIRET_RPC_REGISTER_H
#define HALMIRET_RPC_REGISTER_H

// The registration functions of the RPC command groups. Start-up calls each once with the global
// table, before the RPC server starts; each appends its group's entries (static arrays that live
// until process exit) in its own fixed order.

#include <chrono>

class CRPCCommandTable;

/** The peer-to-peer commands: connections, peers, bans and the address book. */
void RegisterNetRpcCommands(CRPCCommandTable& table);
/** getmemoryinfo, getgeneralinfo, logging, getindexinfo and the hidden test commands. */
void RegisterNodeRpcCommands(CRPCCommandTable& table);
/** validateaddress, createmultisig, deriveaddresses and getdescriptorinfo. */
void RegisterOutputScriptRpcCommands(CRPCCommandTable& table);
/** verifymessage and signmessagewithprivkey. */
void RegisterSignMessageRpcCommands(CRPCCommandTable& table);
/** enumeratesigners. */
void RegisterExternalSignerRpcCommands(CRPCCommandTable& table);
//! How long enumeratesigners lets the -signer tool run before killing it.
constexpr std::chrono::seconds ENUMERATE_SIGNERS_TIMEOUT{300};
/** The mempool inspection and submission commands. */
void RegisterMempoolRpcCommands(CRPCCommandTable& table);
/** The raw-transaction and PSBT commands. */
void RegisterRawTransactionRpcCommands(CRPCCommandTable& table);
/** gettxoutproof and verifytxoutproof. */
void RegisterTxoutProofRpcCommands(CRPCCommandTable& table);
/** The mining and block-generation commands. */
void RegisterMiningRpcCommands(CRPCCommandTable& table);

/** estimatesmartfee, savefeeestimates and estimaterawfee. */
void RegisterFeeRpcCommands(CRPCCommandTable& table);
/** The pool's file, size limit, spender, sequence and orphan listing commands. */
void RegisterMempoolExtraRpcCommands(CRPCCommandTable& table);

/** gettxout and gettxoutsetinfo. */
void RegisterBlockchainUtxoRpcCommands(CRPCCommandTable& table);
/** getblockstats. */
void RegisterBlockStatsRpcCommands(CRPCCommandTable& table);
/** scantxoutset, getblockfilter, scanblocks and getdescriptoractivity. */
void RegisterBlockchainScanRpcCommands(CRPCCommandTable& table);

/** getmempoolstats, in the category "stats". */
void RegisterStatsRPCCommands(CRPCCommandTable& table);

#endif // HALMIRET_RPC_REGISTER_H

#ifndef HALMIRET_RPC_PROTOCOL_H
#define HALMIRET_RPC_PROTOCOL_H

// The numeric error codes of JSON-RPC error objects. The negative 32xxx values are the ones the
// JSON-RPC 2.0 standard reserves for protocol faults; the small negative values are the node's
// own. Clients match on these numbers, so a value, once published, never changes meaning.

enum RpcErrorCode : int {
    //! Standard protocol faults.
    RPC_INVALID_REQUEST = -32600,
    RPC_METHOD_NOT_FOUND = -32601,
    RPC_INTERNAL_ERROR = -32603,
    RPC_PARSE_ERROR = -32700,

    //! Failures of a call that reached its command.
    RPC_MISC_ERROR = -1,             //!< any standard exception escaping a handler
    RPC_TYPE_ERROR = -3,             //!< a JSON value of an unexpected kind
    RPC_INVALID_ADDRESS_OR_KEY = -5, //!< an address, key or object that cannot be found or used
    RPC_INVALID_PARAMETER = -8,      //!< a parameter that is invalid, missing or duplicated
    RPC_SHUTTING_DOWN = -9,          //!< the server is being interrupted
    RPC_CLIENT_NOT_CONNECTED = -9,   //!< no peer would receive what was asked for
    RPC_CLIENT_IN_INITIAL_DOWNLOAD = -10,
    RPC_DATABASE_ERROR = -20,
    RPC_DESERIALIZATION_ERROR = -22, //!< input that does not decode
    RPC_VERIFY_ERROR = -25,
    RPC_VERIFY_REJECTED = -26,
    RPC_VERIFY_ALREADY_IN_CHAIN = -27,
    RPC_IN_WARMUP = -28,             //!< the node is still starting up
    RPC_P2P_DISABLED = -31,
    RPC_METHOD_DEPRECATED = -32,     //!< a call form kept only to be refused
    RPC_MEMPOOL_DISABLED = -33,

    //! Failures of the wallet commands.
    RPC_WALLET_ERROR = -4,              //!< the wallet refused or failed the operation
    RPC_WALLET_INSUFFICIENT_FUNDS = -6, //!< a payment the wallet could not build or fund
    RPC_WALLET_INVALID_LABEL_NAME = -11,
    RPC_WALLET_KEYPOOL_RAN_OUT = -12,   //!< no new address or key could be handed out
    RPC_WALLET_UNLOCK_NEEDED = -13,     //!< the wallet is encrypted and locked
    RPC_WALLET_PASSPHRASE_INCORRECT = -14,
    RPC_WALLET_WRONG_ENC_STATE = -15,   //!< the command needs the other encryption state
    RPC_WALLET_ENCRYPTION_FAILED = -16,
    RPC_WALLET_NOT_FOUND = -18,         //!< no such wallet is loaded, or the caller may not use it
    RPC_WALLET_NOT_SPECIFIED = -19,     //!< several wallets are loaded and the call names none
    RPC_WALLET_ALREADY_LOADED = -35,
    RPC_WALLET_ALREADY_EXISTS = -36,
};

#endif // HALMIRET_RPC_PROTOCOL_H

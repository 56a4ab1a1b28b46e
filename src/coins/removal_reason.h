// Why a transaction left the memory pool, and the reason's name in logs, notifications and RPC.
#ifndef HALMIRET_COINS_REMOVAL_REASON_H
#define HALMIRET_COINS_REMOVAL_REASON_H

#include <string>

enum class MemPoolRemovalReason {
    EXPIRY,    //!< older than the expiry time
    SIZELIMIT, //!< evicted to keep the pool within its size
    REORG,     //!< no longer valid after a reorganisation
    BLOCK,     //!< included in a connected block
    CONFLICT,  //!< conflicts with a transaction of a connected block
    REPLACED,  //!< replaced by a higher-paying transaction
};

/** "expiry", "sizelimit", "reorg", "block", "conflict" or "replaced". */
std::string RemovalReasonToString(const MemPoolRemovalReason& reason) noexcept;

#endif

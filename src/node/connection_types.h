#ifndef HALMIRET_NODE_CONNECTION_TYPES_H
#define HALMIRET_NODE_CONNECTION_TYPES_H

// The kind of a peer connection, fixed when it is made, and the transport protocol it runs.
// The numeric values are fixed: eviction, outbound slot counting and stale-peer handling compare
// against them. Both texts are pure functions; a value outside its enumeration is a programming
// error and fails an assertion.

#include <cstdint>
#include <string>

enum class ConnectionType {
    INBOUND = 0,
    OUTBOUND_FULL_RELAY = 1,
    MANUAL = 2,
    FEELER = 3,
    BLOCK_RELAY_ONLY = 4,
    ADDR_FETCH = 5,
};

enum class TransportProtocolType : uint8_t {
    DETECTING = 0, //!< the encrypted handshake has not completed yet
    V1 = 1,        //!< the plain protocol; no connection of this node runs it
    V2 = 2,        //!< encrypted without frames; no connection of this node runs it
    V3 = 3,        //!< the framed mode that every connection uses after its handshake
};

/** "inbound", "outbound-full-relay", "manual", "feeler", "block-relay-only" or "addr-fetch". */
std::string ConnectionTypeAsString(ConnectionType conn_type);

/** "detecting", "v1", "v2" or "v3". */
std::string TransportTypeAsString(TransportProtocolType transport_type);

#endif // HALMIRET_NODE_CONNECTION_TYPES_H

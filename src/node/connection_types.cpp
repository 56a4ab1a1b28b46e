/*
 * Maps each connection kind and transport to a fixed text through a switch that returns from every
 * case.
 */
#include <node/connection_types.h>

#include <util/check.h>

std::string ConnectionTypeAsString(ConnectionType conn_type)
{
    switch (conn_type) {
    case ConnectionType::INBOUND: return "inbound";
    case ConnectionType::OUTBOUND_FULL_RELAY: return "outbound-full-relay";
    case ConnectionType::MANUAL: return "manual";
    case ConnectionType::FEELER: return "feeler";
    case ConnectionType::BLOCK_RELAY_ONLY: return "block-relay-only";
    case ConnectionType::ADDR_FETCH: return "addr-fetch";
    }
    // Reached only by a value without an enumerator, such as 6 cast to the type; having no default
    // case lets compilers warn when a new enumerator lacks its text.
    Assert(false);
    return {};
}

std::string TransportTypeAsString(TransportProtocolType transport_type)
{
    switch (transport_type) {
    case TransportProtocolType::DETECTING: return "detecting";
    case TransportProtocolType::V1: return "v1";
    case TransportProtocolType::V2: return "v2";
    case TransportProtocolType::V3: return "v3";
    }
    Assert(false);
    return {};
}

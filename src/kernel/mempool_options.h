#ifndef HALMIRET_KERNEL_MEMPOOL_OPTIONS_H
#define HALMIRET_KERNEL_MEMPOOL_OPTIONS_H

// The memory pool's option record: a plain value, copied into the pool, that the acceptance code
// and the relay-policy checks read through the pool's copy. It owns nothing.
//
// Holds the fields the relay-policy checks read, in the record's declaration order; the pool's
// own fields join them when the pool does.

#include <policy/feerate.h>
#include <policy/policy.h>

#include <cstdint>
#include <optional>

namespace kernel {
struct MemPoolOptions {
    /** Fee rate that defines dust. */
    CFeeRate dust_relay_feerate{DUST_RELAY_TX_FEE};
    /** Most legacy signature operations of a relayed transaction. */
    uint32_t max_tx_legacy_sigops{DEFAULT_MAX_TX_LEGACY_SIGOPS};
    /** Largest standard data-carrier script; absent: data carriers are not relayed. */
    std::optional<uint32_t> max_datacarrier_bytes{MAX_OP_RETURN_RELAY};
    /** Relay transactions whose only outputs are data carriers. */
    bool permit_bare_datacarrier{false};
    /** Relay transactions whose only outputs are dust (ephemeral anchors). */
    bool permit_bare_anchor{true};
    /** Refuse parasitic overlay protocols. */
    bool reject_parasites{true};
    /** Refuse overlay token protocols. */
    bool reject_tokens{true};
    /** Apply the standardness rules at all. */
    bool require_standard{true};
    /** Relay outputs to unknown witness versions. */
    bool accept_unknown_witness{true};
    /** Pay-to-anchor outputs may be created. */
    bool permit_ephemeral_anchor{true};
    /** Dust outputs of kinds other than the anchor may be created. */
    bool permit_ephemeral_send{false};
    /** Dust outputs may carry a non-zero value. */
    bool permit_ephemeral_dust{false};
};
} // namespace kernel

#endif

#ifndef HALMIRET_KERNEL_MEMPOOL_OPTIONS_H
#define HALMIRET_KERNEL_MEMPOOL_OPTIONS_H

// The memory pool's option record: a plain value, copied into the pool, that the acceptance code
// and the relay-policy checks read through the pool's copy. It owns nothing; the three pointers
// name services the node keeps alive longer than the pool.

#include <kernel/mempool_limits.h>
#include <policy/feerate.h>
#include <policy/policy.h>

#include <cstdint>
#include <optional>

class CBlockPolicyEstimator;
class CScheduler;
class ValidationSignals;

/** Which pool transactions a newcomer may replace. */
enum class RBFPolicy : int32_t {
    NEVER = 0,  //!< no replacement
    OPT_IN = 1, //!< only transactions that signal replaceability
    ALWAYS = 2, //!< any transaction, signalling or not
};

/** What happens to transactions that ask for the TRUC (version 3) limits. */
enum class TRUCPolicy : int32_t {
    REJECT = 0,  //!< refused
    ACCEPT = 1,  //!< treated like any other transaction
    ENFORCE = 2, //!< their requested limits are enforced
};

namespace kernel {
static constexpr int64_t DEFAULT_MAX_MEMPOOL_SIZE_MB{300};
static constexpr int64_t DEFAULT_MEMPOOL_EXPIRY_HOURS{336};
static constexpr CAmount DEFAULT_INCREMENTAL_RELAY_FEE{1'000};
static constexpr int32_t DEFAULT_DUST_RELAY_MULTIPLIER{3'000};

struct MemPoolOptions {
    /** Fee estimator of the dynamic dust mode; may be null. */
    CBlockPolicyEstimator* estimator{nullptr};
    /** Runs the periodic dust task; must be set whenever `dust_relay_target` is non-zero. */
    CScheduler* scheduler{nullptr};
    /** The consistency check runs about once in this many calls; 0 disables it. */
    int32_t check_ratio{0};
    int64_t max_size_bytes{DEFAULT_MAX_MEMPOOL_SIZE_MB * 1'000'000};
    /** Seconds after which entries expire. */
    int64_t expiry{DEFAULT_MEMPOOL_EXPIRY_HOURS * 60 * 60};
    /** Least coin age (whole coins × blocks) a relayed transaction must spend. */
    int64_t min_relay_coinblocks{0};
    /** Least depth of spent inputs for relay. */
    int32_t min_relay_maturity{0};
    /** Cost of relay, used for size limiting and replacement. */
    CFeeRate incremental_relay_feerate{DEFAULT_INCREMENTAL_RELAY_FEE};
    /** Fees below this count as zero for relay and mining. */
    CFeeRate min_relay_feerate{0};
    /** Fee rate that defines dust; rewritten by the dynamic dust task. */
    CFeeRate dust_relay_feerate{DUST_RELAY_TX_FEE};
    /** The configured dust fee rate: the floor of the dynamic one. */
    CFeeRate dust_relay_feerate_floor{DUST_RELAY_TX_FEE};
    /** Dynamic dust: 0 off; -n from the fee estimate for n blocks; k from the rate k kvB deep in
     *  the best part of the pool. */
    int32_t dust_relay_target{0};
    /** Factor in thousandths applied to the dynamic dust rate. */
    int32_t dust_relay_multiplier{DEFAULT_DUST_RELAY_MULTIPLIER};
    /** Most legacy signature operations of a relayed transaction. */
    uint32_t max_tx_legacy_sigops{DEFAULT_MAX_TX_LEGACY_SIGOPS};
    /** Largest standard data-carrier script; absent: data carriers are not relayed. */
    std::optional<uint32_t> max_datacarrier_bytes{MAX_OP_RETURN_RELAY};
    /** Apply the data-carrier limit to every known way of carrying data. */
    bool datacarrier_fullcount{true};
    /** Relay transactions whose only outputs are data carriers. */
    bool permit_bare_datacarrier{false};
    /** Relay transactions whose only outputs are dust (ephemeral anchors). */
    bool permit_bare_anchor{true};
    /** Relay legacy bare public-key outputs. */
    bool permit_bare_pubkey{false};
    /** Relay bare (non-script-hash) multisig outputs. */
    bool permit_bare_multisig{false};
    /** Refuse parasitic overlay protocols. */
    bool reject_parasites{true};
    /** Refuse overlay token protocols. */
    bool reject_tokens{true};
    /** Reduce the effective fee for each output below the dust threshold. */
    bool subdust_fee_penalty{true};
    /** Relay non-standard data-carrier injection. */
    bool accept_nonstd_datacarrier{false};
    /** Apply the standardness rules at all. */
    bool require_standard{true};
    /** Relay outputs to unknown witness versions. */
    bool accept_unknown_witness{true};
    RBFPolicy rbf_policy{RBFPolicy::ALWAYS};
    TRUCPolicy truc_policy{TRUCPolicy::ACCEPT};
    /** Pay-to-anchor outputs may be created. */
    bool permit_ephemeral_anchor{true};
    /** Dust outputs of kinds other than the anchor may be created. */
    bool permit_ephemeral_send{false};
    /** Dust outputs may carry a non-zero value. */
    bool permit_ephemeral_dust{false};
    /** Write the pool file in format version 1. */
    bool persist_v1_dat{false};
    MemPoolLimits limits{};
    /** Where removals and additions are announced; may be null. */
    ValidationSignals* signals{nullptr};
};
} // namespace kernel

#endif

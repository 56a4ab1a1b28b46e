#ifndef HALMIRET_CONSENSUS_WEIGHT_LIMIT_H
#define HALMIRET_CONSENSUS_WEIGHT_LIMIT_H

// The adaptive block-weight limit.
//
// The limit moves once per period of nHalvingInterval blocks: it grows by 28/25 after a period in
// which at least four fifths of the blocks were full, halves (never below FLEX_WEIGHT_START) after
// one in which four fifths were nearly empty, and otherwise carries over. Each block stores the
// limit that applied to it and the full and empty counts of its period so far; everything here
// derives the next values from those. Every bound that depends on the limit (sizes, signature-
// operation costs, message lengths, counts) comes from BlockWeightLimits.
//
// All functions are pure and total: every product is formed in 128 bits and every growth step is
// tested against 64-bit overflow, so any value a peer or a file supplies gives an answer. Heights
// and periods are 64-bit so that a height near the 32-bit maximum plus a look-ahead cannot wrap.
//
// Two process-wide values (the tip's projected limit and the largest limit seen in a connected
// block) are lock-free atomics, read and written from any thread with sequentially consistent
// operations.

#include <array>
#include <cstdint>
#include <optional>

/** Limit of the first period and floor of every shrink. */
inline constexpr uint64_t FLEX_WEIGHT_START = 2'400'000;
/** A limit below this shrinks straight to FLEX_WEIGHT_START. */
inline constexpr uint64_t FLEX_WEIGHT_SHRINK_THRESHOLD = 4'800'000;
/** Growth factor 28/25. */
inline constexpr uint64_t FLEX_WEIGHT_GROWTH_NUMERATOR = 28;
inline constexpr uint64_t FLEX_WEIGHT_GROWTH_DENOMINATOR = 25;
/** The largest limit: floor((2^64 - 1) / 210,000), so that a full period of maximal blocks still
 *  sums to a 64-bit value. */
inline constexpr uint64_t FLEX_WEIGHT_CEILING = 0x4fe439a7f49b;
/** A period is full (empty) when count x 5 >= period x 4. */
inline constexpr uint64_t FLEX_WEIGHT_SHARE_NUMERATOR = 4;
inline constexpr uint64_t FLEX_WEIGHT_SHARE_DENOMINATOR = 5;

/** One output kind of the spend table: the smallest transaction spending such an output into one
 *  output of the same kind decides how much room makes a block "full". */
struct FlexSpendKind {
    int32_t activation_height;
    uint32_t script_size;
    uint32_t pubkey_size;
    uint32_t signature_size;
};

/** P2WPKH, ML-DSA-44, ML-DSA-87. */
inline constexpr std::array<FlexSpendKind, 3> FLEX_SPEND_TABLE{{
    {0, 22, 33, 73},
    {0, 36, 1312, 2420},
    {0, 36, 2592, 4627},
}};

/** Weight of the smallest one-in, one-out spend of `kind`: 59 fixed non-witness bytes plus the
 *  output script with its length, and a witness of marker, flag, item count, signature and key.
 *  0 when a size does not fit the 16-bit range the formula assumes. */
uint64_t FlexSpendWeight(const FlexSpendKind& kind);

/** The bounds derived from one block-weight limit a. */
struct BlockWeightLimits {
    uint64_t max_block_weight;
    uint64_t max_block_serialized_size;
    uint64_t max_block_sigops_cost;
    uint64_t max_standard_tx_sigops_cost;
    uint64_t max_outputs_per_block;
    uint64_t max_partial_merkle_transactions;
    uint64_t max_compact_block_transactions;
    uint64_t max_protocol_message_length;

    explicit constexpr BlockWeightLimits(uint64_t a)
        : max_block_weight{a},
          max_block_serialized_size{a},
          max_block_sigops_cost{a / 50},
          max_standard_tx_sigops_cost{a / 250},
          max_outputs_per_block{a / 36},
          max_partial_merkle_transactions{a / 240},
          max_compact_block_transactions{a / 40},
          max_protocol_message_length{a}
    {
    }
};

/** True when a block of weight `weight` leaves less room under `limit` than two of the smallest
 *  spends active at `height` plus 64. A block above its limit is never full. */
bool BlockFillsWeightLimit(uint64_t weight, uint64_t limit, int64_t height);

/** True when the block is below a fifth of its limit (weight x 5 < limit). */
bool BlockBelowFillThreshold(uint64_t weight, uint64_t limit);

enum class BlockWeightGrowth {
    GROWN,
    /** The grown value would pass FLEX_WEIGHT_CEILING; the limit stays. */
    CAPPED,
    /** 28 x a does not fit in 64 bits; the limit stays. */
    OVERFLOWED,
};

struct GrownBlockWeight {
    BlockWeightGrowth outcome;
    /** floor(28 a / 25) when grown, else a. */
    uint64_t value;
};

GrownBlockWeight GrowBlockWeight(uint64_t limit);

/** FLEX_WEIGHT_START below FLEX_WEIGHT_SHRINK_THRESHOLD, else limit / 2. */
uint64_t ShrinkBlockWeight(uint64_t limit);

/** The next period's limit after a period of `period` blocks with the given counts. */
uint64_t StepBlockWeightLimit(uint64_t limit, uint32_t full_blocks, uint32_t empty_blocks, int64_t period);

struct NextWeightLimit {
    uint64_t limit;
    /** height mod period; 0 at a period start and wherever the limit is the starting one. */
    int64_t position;
};

/** The limit of the block at `height` from its predecessor's limit and counts. The counts of the
 *  block before a boundary cover the whole ended period, since counts restart at each period's
 *  first block. Height or period 0 or below gives (FLEX_WEIGHT_START, 0). */
NextWeightLimit NextBlockWeightLimit(uint64_t prev_limit, uint32_t prev_full_blocks, uint32_t prev_empty_blocks,
                                     int64_t height, int64_t period);

/** GrowBlockWeight applied up to `steps` times, stopping at the first capped or overflowing step.
 *  The ceiling is reached within a few hundred steps, so any count is cheap. */
uint64_t GrowBlockWeightSteps(uint64_t limit, uint64_t steps);

/** The largest limit any chain can have at `height`: what the context-free block check bounds a
 *  block by before its real limit is known. */
uint64_t MaxBlockWeightBound(int64_t height, int64_t period);

/** The largest limit reachable within `lookahead` blocks after a tip at `tip_height`: the real
 *  next limit, then one growth step at each period start inside the look-ahead. */
uint64_t ProjectBlockWeightLimit(uint64_t tip_limit, uint32_t tip_full_blocks, uint32_t tip_empty_blocks,
                                 int64_t tip_height, int64_t period, int64_t lookahead);

/** Limit and period counts of one block, as its block-index entry stores them. */
struct FlexWeightState {
    uint64_t weight_limit{FLEX_WEIGHT_START};
    uint32_t full_blocks{0};
    uint32_t empty_blocks{0};

    friend bool operator==(const FlexWeightState&, const FlexWeightState&) = default;
};

/**
 * The limit and counts of a block of `weight` at `height` after a predecessor in state `prev`
 * (null for none). The caller refuses the block when its weight exceeds the returned limit; such a
 * block counts as neither full nor empty. Counts saturate at 2^32 - 1. A period of 0 or below
 * keeps the starting limit and restarts the counts at every block.
 */
FlexWeightState FlexWeightStep(const FlexWeightState* prev, int64_t height, uint64_t weight, int64_t period);

/** Lookahead of the tip's projected limit. */
inline constexpr int64_t TIP_WEIGHT_LIMIT_LOOKAHEAD = 1024;

/** Stores the tip's projected limit (it may fall, after a disconnection). */
void SetTipBlockWeightLimit(uint64_t limit);

/** Raises the largest limit seen in a connected block to `limit`; never lowers it, however
 *  callers race. */
void RaiseSeenBlockWeightLimit(uint64_t limit);

/** One growth step above the larger of the tip limit and the seen limit: what a peer may send
 *  before the next block's real limit is known. */
uint64_t CurrentBlockWeightLimit();

/** The payload bound of block-carrying peer messages under CurrentBlockWeightLimit. */
uint64_t CurrentMaxProtocolMessageLength();

/** The largest request body the RPC and REST server reads: 2 x L + 4096 bytes with L the
 *  once-grown CurrentBlockWeightLimit, room for a block in hex and the request around it; none
 *  on overflow. What a command returns for the caller to send back must fit in it, with
 *  REQUEST_ENVELOPE_ALLOWANCE to spare. */
std::optional<int64_t> CurrentMaxRequestBodySize();

/** The part of CurrentMaxRequestBodySize kept for what surrounds a value a command hands out
 *  when the caller sends it back in a request body: the JSON-RPC envelope and the call's other
 *  parameters. The longest usual one, a PSBT returned to walletprocesspsbt with every positional
 *  argument and a two-part sighash name, written with the spaces a JSON library puts in,
 *      {"jsonrpc": "2.0", "id": 1, "method": "walletprocesspsbt",
 *       "params": ["...", true, "ALL|ANYONECANPAY", true, true]}
 *  has 112 bytes around the PSBT; 1 KiB also leaves room for a long request id and for a few
 *  descriptors beside a PSBT given to descriptorprocesspsbt or utxoupdatepsbt. */
inline constexpr int64_t REQUEST_ENVELOPE_ALLOWANCE{1024};

#endif

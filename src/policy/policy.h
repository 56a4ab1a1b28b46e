#ifndef HALMIRET_POLICY_POLICY_H
#define HALMIRET_POLICY_POLICY_H

// Relay policy beyond consensus: which transactions the memory pool accepts from peers, RPC
// callers and the wallet.
//
// Transaction standardness checks the transaction alone (version, weight, signature scripts,
// output kinds, dust, embedded token data); input and witness standardness check what it spends,
// through a coins view loaded with its inputs. Each failing rule reports a short lower-case
// reason behind a prefix chosen by the caller. Most rules are waivable: a caller passes the full
// reasons (prefix + reason) it asks to let through, and `MaybeReject` is the one place that
// decides. A few input and witness rules cannot be waived.
//
// Also here: dust, virtual size, and the embedded-data counts whose extra weight the memory pool
// adds to an entry's size.
//
// Every function is pure in its arguments and the process-wide settings of policy/settings.h and
// takes no lock; callers hold whatever guards the coins view they pass. Size and weight
// arithmetic that would overflow throws std::ios_base::failure "math exceeds bounds, block cannot
// be validated, it may be time to fork" (callers let it propagate); untrusted scripts and
// witnesses never make a check throw otherwise.

#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/solver.h>
#include <util/amount.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

class CCoinsViewCache;
namespace kernel {
struct MemPoolOptions;
}

/** Reject reasons (prefix included) that a caller asks the checks to pass over. */
using ignore_rejects_type = std::unordered_set<std::string>;

/** Weight kept free in every block for the coinbase and block assembly's own margin. */
static constexpr uint64_t DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
/** The block weight limit while the chain has no tip. */
static constexpr uint64_t DEFAULT_BLOCK_MAX_WEIGHT{2400000};
/** Longest standard signature script, whatever the script-size setting says. */
static constexpr uint32_t MAX_STANDARD_SCRIPTSIG_SIZE{1650};
/** Most accurate signature operations in a standard redeem script. */
static constexpr unsigned int MAX_P2SH_SIGOPS{15};
/** Default most legacy signature operations of a relayed transaction. */
static constexpr uint32_t DEFAULT_MAX_TX_LEGACY_SIGOPS{2500};
/** Default dust fee rate, zelts per 1,000 virtual bytes. */
static constexpr CAmount DUST_RELAY_TX_FEE{250};
/** Default and largest size of a standard data-carrier output script. */
static constexpr uint32_t MAX_OP_RETURN_RELAY{38};
/** Output scripts longer than this are unspendable and so never dust. */
static constexpr size_t MAX_DUST_SCRIPT_SIZE{10000};
/** Bytes counted for spending an output when judging dust: a witness program, anything else. */
static constexpr uint64_t DUST_SPEND_SIZE_WITNESS{67};
static constexpr uint64_t DUST_SPEND_SIZE_LEGACY{148};
/** Lock time of a "cat21" parasite transaction. */
static constexpr uint32_t PARASITE_CAT21_LOCKTIME{21};

/**
 * The one place where a waivable rule fails: forms prefix + reason; when the waiver set holds
 * it, returns false and leaves `out_reason` alone (the check goes on as if the rule had passed);
 * otherwise stores it in `out_reason` and returns true (the check fails).
 */
bool MaybeReject(std::string& out_reason, const std::string& reason, const std::string& prefix,
                 const ignore_rejects_type& ignore_rejects);

/** Weight cap − DEFAULT_BLOCK_RESERVED_WEIGHT; a cap not above the reserve is a fatal error. */
uint64_t StandardTxWeightLimit(uint64_t weight_cap);

/** 3 × size without witness + size with witness, every step checked. */
int64_t CheckedTransactionWeight(const CTransaction& tx);

/**
 * Whether a transaction is standard; on false `out_reason` names the first rule that failed and
 * was not waived (outputs are checked from the last, so the highest-numbered failing output
 * reports). `weight_cap` is the block weight limit in force for the next block.
 */
bool IsStandardTransaction(const CTransaction& tx, const kernel::MemPoolOptions& opts, uint64_t weight_cap,
                           std::string& out_reason, const ignore_rejects_type& ignore_rejects);

/**
 * Whether an output script is of a standard kind: version-0 key-hash and script-hash programs,
 * unknown witness versions, anchors, ML-DSA scripts, and data carriers of at most
 * `max_datacarrier_bytes` bytes (none when that is absent). Taproot and the legacy kinds never
 * are. `out_type` receives the solved kind whatever the answer.
 */
bool IsStandardOutputScript(const CScript& script, const std::optional<uint32_t>& max_datacarrier_bytes,
                            TxoutType& out_type);

/** Smallest value of `txout` that is not dust at `dust_relay_fee`; 0 for unspendable scripts. */
CAmount DustThreshold(const CTxOut& txout, const CFeeRate& dust_relay_fee);
/** The output's value is below its dust threshold. */
bool IsDustOutput(const CTxOut& txout, const CFeeRate& dust_relay_fee);
/** Indices of the dust outputs of `tx`, ascending. */
std::vector<uint32_t> DustOutputIndices(const CTransaction& tx, const CFeeRate& dust_relay_fee);

/**
 * Virtual size: the larger of `weight` and sigop_cost × bytes_per_sigop, divided by 4 rounded up.
 * Negative arguments and overflowing products throw the size failure.
 */
int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop);
int64_t GetTransactionVirtualSize(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop);
/** Virtual size of one input: its outpoint, signature script and sequence at full weight, its
 *  witness stack at witness weight. */
int64_t GetInputVirtualSize(const CTxIn& txin, int64_t sigop_cost, uint32_t bytes_per_sigop);

// Input and witness standardness. The coins view must hold the coins of the transaction's
// inputs; a missing or spent coin reads as an empty output.

/**
 * Whether the spent outputs and signature scripts are standard: the legacy signature-operation
 * total (`max_tx_legacy_sigops`), spent-script size and kind, and for pay-to-script-hash spends
 * the redeem script's size and signature operations. "scriptsig-failure" and
 * "scriptcheck-missing" cannot be waived.
 */
bool CheckInputsStandard(const CTransaction& tx, const CCoinsViewCache& view, const kernel::MemPoolOptions& opts,
                         const std::string& prefix, std::string& out_reason, const ignore_rejects_type& ignore_rejects);

/**
 * Whether the witness stacks are standard for what they spend: unified key-hash spends need a
 * low-S signature, ML-DSA spends pass, taproot is refused, other witness programs are held to the
 * script-size setting. "scriptsig-failure", "scriptcheck-missing" and "nonwitness-input" cannot be
 * waived. Inputs with empty witnesses are not examined.
 */
bool CheckWitnessStandard(const CTransaction& tx, const CCoinsViewCache& view, const std::string& prefix,
                          std::string& out_reason, const ignore_rejects_type& ignore_rejects);

/** Some input spends an output that needs witness data (so a failure may be a stripped witness). */
bool SpendsWitnessData(const CTransaction& tx, const CCoinsViewCache& view);

/**
 * The witness spend kind of a spent (or redeem) script with the input's witness: 0 a unified
 * key-hash spend, 1 an ML-DSA-44 script, 2 an ML-DSA-87 script, 3 taproot (never from a redeem
 * script); none otherwise.
 */
std::optional<int> ClassifyWitnessSpend(const CScript& script, const CScriptWitness& witness, bool nested);

/** The script of an input whose embedded data counts as non-witness data, and the weight per
 *  byte that data already carries (4, or 0 for the empty script). */
struct InputDataScript {
    CScript script;
    uint32_t weight{0};
};
InputDataScript SelectInputDataScript(const CTxIn& txin, const CScript& spent_script);

/** (standard data-carrier bytes, other embedded data bytes) over all inputs and outputs. */
std::pair<uint64_t, uint64_t> CountDataCarrierBytes(const CTransaction& tx, const CCoinsViewCache& view);

/**
 * Extra weight charged for embedded data at `weight_per_data_byte`, on top of what the data
 * already weighs where it sits; saturates at 2^31 − 1.
 */
int32_t WeightedSpentScriptCount(const CTransaction& tx, const CCoinsViewCache& view, uint32_t weight_per_data_byte);

#endif

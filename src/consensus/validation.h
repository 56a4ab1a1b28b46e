#ifndef HALMIRET_CONSENSUS_VALIDATION_H
#define HALMIRET_CONSENSUS_VALIDATION_H

// Validation states: the value a transaction or block check fills instead of throwing.
//
// A state starts valid. A check that finds a broken rule marks it invalid with a result class
// (how the caller should treat the failure, e.g. whether to punish a peer), a short kebab-case
// reject reason and an optional debug text; an internal failure (not the data's fault) marks it
// as an error. An error is never downgraded to invalid by a later check. States are plain values
// owned by one check at a time.

#include <string>
#include <utility>

/** Why a transaction was refused. */
enum class TxValidationResult {
    TX_UNSET = 0,
    /** A consensus rule is broken. */
    TX_CONSENSUS = 1,
    /** A spent input, or the data carried through inputs, breaks policy. */
    TX_INPUTS_NONSTANDARD = 2,
    /** The transaction itself breaks local policy. */
    TX_NONSTANDARD = 3,
    /** Inputs missing or already spent. */
    TX_INPUTS_MISSING = 4,
    TX_MISSING_INPUTS = TX_INPUTS_MISSING,
    /** Spends too early: lock time, sequence locks, input depth or coin age (a premature
     *  coinbase spend among them). */
    TX_TOO_EARLY = 5,
    TX_PREMATURE_SPEND = TX_TOO_EARLY,
    /** The witness is not standard. */
    TX_WITNESS_ALTERED = 6,
    /** Fails only because its witness is missing. */
    TX_WITNESS_REMOVED = 7,
    /** Already known: in the pool or confirmed. */
    TX_DUPLICATE = 8,
    /** Refused by pool policy. */
    TX_POOL_POLICY = 9,
    /** The node runs without a memory pool. */
    TX_NO_POOL = 10,
    /** Refused for its fee rate only; may pass as part of a package. */
    TX_FEE_RETRYABLE = 11,
};

/** Why a block was refused. */
enum class BlockValidationResult {
    BLOCK_RESULT_UNSET = 0,
    /** A consensus rule is broken. */
    BLOCK_CONSENSUS = 1,
    /** Already known to be invalid. */
    BLOCK_CACHED_INVALID = 2,
    /** The header is invalid (proof of work, time, version, ...). */
    BLOCK_INVALID_HEADER = 3,
    /** The data does not match the header's commitments; says nothing about the header. */
    BLOCK_MUTATED = 4,
    /** The previous block is unknown. */
    BLOCK_MISSING_PREV = 5,
    /** The previous block is invalid. */
    BLOCK_INVALID_PREV = 6,
    /** Too far in the future, or the node software expired. */
    BLOCK_TIME_FUTURE = 7,
    /** Conflicts with a checkpoint. */
    BLOCK_CHECKPOINT = 8,
    /** The header chain does not carry enough work. */
    BLOCK_HEADER_LOW_WORK = 9,
};

template <typename Result>
class ValidationState
{
    enum class Mode { VALID, INVALID, ERROR };

    Mode m_mode{Mode::VALID};
    Result m_result{};
    std::string m_reject_reason;
    std::string m_debug_message;

public:
    /** Records a broken rule. Returns false so that checks can `return state.Invalid(...)`. An
     *  error already recorded keeps its mode; class, reason and debug text are overwritten. */
    bool Invalid(Result result, std::string reject_reason = "", std::string debug_message = "")
    {
        m_result = result;
        m_reject_reason = std::move(reject_reason);
        m_debug_message = std::move(debug_message);
        if (m_mode != Mode::ERROR) m_mode = Mode::INVALID;
        return false;
    }
    /** Records an internal failure. Returns false. */
    bool Error(std::string reject_reason)
    {
        if (m_mode == Mode::VALID) m_reject_reason = std::move(reject_reason);
        m_mode = Mode::ERROR;
        return false;
    }

    bool IsValid() const { return m_mode == Mode::VALID; }
    bool IsInvalid() const { return m_mode == Mode::INVALID; }
    bool IsError() const { return m_mode == Mode::ERROR; }
    Result GetResult() const { return m_result; }
    const std::string& GetRejectReason() const { return m_reject_reason; }
    const std::string& GetDebugMessage() const { return m_debug_message; }

    /** "Valid"; otherwise the reject reason, then ", " and the debug text when there is one. */
    std::string ToString() const
    {
        if (IsValid()) return "Valid";
        if (!m_debug_message.empty()) return m_reject_reason + ", " + m_debug_message;
        return m_reject_reason;
    }
};

class TxValidationState : public ValidationState<TxValidationResult>
{
};

class BlockValidationState : public ValidationState<BlockValidationResult>
{
};

#endif

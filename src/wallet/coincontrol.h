#ifndef HALMIRET_WALLET_COINCONTROL_H
#define HALMIRET_WALLET_COINCONTROL_H

// The caller's choices for a transaction the wallet builds, funds or replaces.
//
// `CCoinControl` is a plain, copyable value: the send page, the funding and sending commands and
// the wallet's own operations fill one and pass it by reference to the spending code, which only
// reads it (the fee bumper changes a copy of its own). The pre-selected coins are kept in a map
// ordered by outpoint, each with what the caller knows of it (`PreselectedInput`); coins also
// carry the position at which they were last selected, so that the inputs of a new transaction
// can follow the caller's order. Not thread-safe: one thread fills and reads an instance.

#include <common/messages.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/addresstype.h>
#include <script/outputtype.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

struct COutput;

/** Default upper bound of the depth window of coins listed for selection. */
static constexpr int DEFAULT_MAX_DEPTH{9999999};
/** Default of "-avoidpartialspends". */
static constexpr bool DEFAULT_AVOIDPARTIALSPENDS{false};

/** What the caller knows of one pre-selected coin; every field starts unset. */
class PreselectedInput
{
public:
    /** Records the previous output of a coin the wallet does not hold. */
    void SetTxOut(const CTxOut& txout) { m_txout = txout; }
    /** The previous output; asserts that it was set (test with HasTxOut first). */
    CTxOut GetTxOut() const;
    bool HasTxOut() const { return m_txout.has_value(); }

    /** The weight of the signed input, if the caller knows it. */
    void SetWeight(int64_t weight) { m_input_weight = weight; }
    std::optional<int64_t> GetWeight() const { return m_input_weight; }

    void SetSequence(uint32_t sequence) { m_sequence = sequence; }
    std::optional<uint32_t> GetSequence() const { return m_sequence; }

    void SetScriptSig(const CScript& script) { m_script_sig = script; }
    void SetScriptWitness(const CScriptWitness& witness) { m_script_witness = witness; }
    /** Either script is set. */
    bool HasScripts() const { return m_script_sig.has_value() || m_script_witness.has_value(); }
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> GetScripts() const
    {
        return {m_script_sig, m_script_witness};
    }

    /** The selection counter's value when the coin was last selected. */
    void SetPosition(uint32_t position) { m_position = position; }
    std::optional<uint32_t> GetPosition() const { return m_position; }

private:
    std::optional<CTxOut> m_txout;
    std::optional<int64_t> m_input_weight;
    std::optional<uint32_t> m_sequence;
    std::optional<CScript> m_script_sig;
    std::optional<CScriptWitness> m_script_witness;
    std::optional<uint32_t> m_position;
};

/** Every choice a caller can make about a transaction the wallet builds. */
class CCoinControl
{
public:
    /** A fixed destination for change; CNoDestination lets the wallet choose. */
    CTxDestination m_change_destination{CNoDestination{}};
    /** Output type of change the wallet generates. */
    std::optional<OutputType> m_change_type;
    /** Coins that are not safe may be used. */
    bool m_include_unsafe{false};
    /** Only coins spending a witness program (or a script the solving data shows to be one) are
     *  listed for selection. */
    bool m_segwit_inputs_only{false};
    /** Selection may add wallet coins beyond the pre-selected ones. */
    bool m_add_inputs{true};
    /** Solvable watch-only coins count as spendable, sized with the largest signatures. */
    bool m_include_watching{false};
    /** `m_fee_rate` is used exactly, without the minimum checks. */
    bool m_override_fee_rate{false};
    std::optional<CFeeRate> m_fee_rate;
    /** Confirmation target in blocks. */
    std::optional<uint32_t> m_conf_target;
    /** Whether the transaction signals replaceability. */
    std::optional<bool> m_replaceable;
    /** Coins of one address are spent together; "-avoidpartialspends" when the object is made. */
    bool m_avoid_partial_spends{DEFAULT_AVOIDPARTIALSPENDS};
    /** Coins of addresses already spent from are skipped (wallets with the avoid-reuse flag). */
    bool m_avoid_reuse{false};
    FeeEstimateMode m_estimate_mode{FeeEstimateMode::UNSET};
    /** Depth window of the coins listed for selection. */
    int32_t m_min_conf{0};
    int32_t m_max_conf{DEFAULT_MAX_DEPTH};
    /** Keys, scripts and descriptor expansions that let the wallet size inputs it does not own. */
    FlatSigningProvider m_solving_data;
    std::optional<uint32_t> m_version;
    std::optional<uint32_t> m_locktime;
    /** Cap on the weight of the result. */
    std::optional<int32_t> m_max_tx_weight;

    /** Every field at its default; reads "-avoidpartialspends" from the process-wide options. */
    CCoinControl();

    bool HasSelectedInputs() const { return !m_preselected.empty(); }
    bool IsInputSelected(const COutPoint& outpoint) const { return m_preselected.contains(outpoint); }
    /** Selected with a previous output supplied by the caller. */
    bool IsExternalInput(const COutPoint& outpoint) const;
    /** The supplied previous output; empty without an entry or without an output. */
    std::optional<CTxOut> GetExternalTxOut(const COutPoint& outpoint) const;
    /** Selects the coin (keeping what is known of it) and gives it the next, higher position. */
    PreselectedInput& SelectInput(const COutPoint& outpoint);
    void UnselectInput(const COutPoint& outpoint) { m_preselected.erase(outpoint); }
    /** Drops every entry; positions keep counting from where they were. */
    void ClearSelectedInputs() { m_preselected.clear(); }
    /** The selected outpoints in outpoint order (not in selection order). */
    std::vector<COutPoint> ListSelectedInputs() const;
    /** Records a signed input weight, pre-selecting the coin (without a position) if needed. */
    void SetInputWeight(const COutPoint& outpoint, int64_t weight);
    /** These getters never create an entry. */
    std::optional<int64_t> GetInputWeight(const COutPoint& outpoint) const;
    std::optional<uint32_t> GetInputSequence(const COutPoint& outpoint) const;
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> GetInputScripts(const COutPoint& outpoint) const;
private:
    friend bool IsBeforeInSelectionOrder(const CCoinControl&, const std::shared_ptr<COutput>&,
                                         const std::shared_ptr<COutput>&);

    std::map<COutPoint, PreselectedInput> m_preselected;
    /** The position that the next SelectInput hands out. */
    uint32_t m_selection_counter{0};
};

/**
 * True exactly when `a` was selected with a position and `b` was not selected, has no position,
 * or a higher one. A stable sort with it puts the caller's coins first, in selection order, and
 * keeps every other coin's relative order after them.
 */
bool IsBeforeInSelectionOrder(const CCoinControl& coin_control, const std::shared_ptr<COutput>& a,
                              const std::shared_ptr<COutput>& b);

} // namespace wallet

#endif

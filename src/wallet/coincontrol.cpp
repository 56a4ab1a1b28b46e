/*
 * Keeps the caller's knowledge of each chosen coin in one map entry per outpoint and answers the
 * spending code's questions from it. SelectInput and SetInputWeight create a missing entry, while
 * the lookups use find and answer empty for an unknown outpoint. Only SelectInput stamps a
 * position from the running counter, and IsBeforeInSelectionOrder later compares those positions
 * to sort coins.
 */
#include <wallet/coincontrol.h>

#include <common/args.h>
#include <util/check.h>
#include <wallet/coinselection.h>

namespace wallet {

CTxOut PreselectedInput::GetTxOut() const
{
    Assert(m_txout.has_value());
    return *m_txout;
}

CCoinControl::CCoinControl()
{
    m_avoid_partial_spends = g_args.GetBoolValue("-avoidpartialspends", DEFAULT_AVOIDPARTIALSPENDS);
}

bool CCoinControl::IsExternalInput(const COutPoint& outpoint) const
{
    const auto it = m_preselected.find(outpoint);
    return it != m_preselected.end() && it->second.HasTxOut();
}

std::optional<CTxOut> CCoinControl::GetExternalTxOut(const COutPoint& outpoint) const
{
    const auto it = m_preselected.find(outpoint);
    if (it == m_preselected.end() || !it->second.HasTxOut()) return std::nullopt;
    return it->second.GetTxOut();
}

PreselectedInput& CCoinControl::SelectInput(const COutPoint& outpoint)
{
    // A repeated selection reuses the entry, so a weight or script set earlier survives and only
    // the position changes: selecting A, B and A again leaves B at 1 and A at 2.
    PreselectedInput& input = m_preselected[outpoint];
    input.SetPosition(m_selection_counter);
    ++m_selection_counter;
    // The reference points into a map node, so it stays valid while other coins are added and
    // until this entry is erased.
    return input;
}

std::vector<COutPoint> CCoinControl::ListSelectedInputs() const
{
    std::vector<COutPoint> outpoints;
    outpoints.reserve(m_preselected.size());
    for (const auto& [outpoint, input] : m_preselected) outpoints.push_back(outpoint);
    return outpoints;
}

void CCoinControl::SetInputWeight(const COutPoint& outpoint, int64_t weight)
{
    m_preselected[outpoint].SetWeight(weight);
}

std::optional<int64_t> CCoinControl::GetInputWeight(const COutPoint& outpoint) const
{
    const auto it = m_preselected.find(outpoint);
    return it == m_preselected.end() ? std::nullopt : it->second.GetWeight();
}

std::optional<uint32_t> CCoinControl::GetInputSequence(const COutPoint& outpoint) const
{
    const auto it = m_preselected.find(outpoint);
    return it == m_preselected.end() ? std::nullopt : it->second.GetSequence();
}

std::pair<std::optional<CScript>, std::optional<CScriptWitness>> CCoinControl::GetInputScripts(const COutPoint& outpoint) const
{
    const auto it = m_preselected.find(outpoint);
    if (it == m_preselected.end()) return {std::nullopt, std::nullopt};
    return it->second.GetScripts();
}

bool IsBeforeInSelectionOrder(const CCoinControl& coin_control, const std::shared_ptr<COutput>& a,
                              const std::shared_ptr<COutput>& b)
{
    const auto position = [&](const COutPoint& outpoint) -> std::optional<uint32_t> {
        const auto it = coin_control.m_preselected.find(outpoint);
        return it == coin_control.m_preselected.end() ? std::nullopt : it->second.GetPosition();
    };
    const std::optional<uint32_t> pos_a = position(a->outpoint);
    // Coins without a position, including entries made only by SetInputWeight, compare false both
    // ways and so count as equal.
    if (!pos_a) return false;
    const std::optional<uint32_t> pos_b = position(b->outpoint);
    return !pos_b || *pos_a < *pos_b;
}

} // namespace wallet

// Single random draw: groups in random order until the target and a change margin are covered.

#include <wallet/coinselection.h>

#include <algorithm>
#include <numeric>
#include <queue>
#include <vector>

namespace wallet {

util::Result<SelectionResult> SelectCoinsSingleRandomDraw(const std::vector<OutputGroup>& utxo_pool,
                                                          CAmount target_value, CAmount change_fee,
                                                          FastRandomContext& rng, int max_selection_weight)
{
    SelectionResult result(target_value, SelectionAlgorithm::SRD);
    // Aiming above the target leaves change worth an output of its own.
    const CAmount goal = target_value + CHANGE_LOWER + change_fee;

    std::vector<size_t> indexes(utxo_pool.size());
    std::iota(indexes.begin(), indexes.end(), size_t{0});
    std::shuffle(indexes.begin(), indexes.end(), rng);

    // A min-heap of the drawn groups by amount (held as pool positions, so no group is copied),
    // so that the cheapest loss is dropped first when the weight passes the cap.
    const auto larger_amount = [&](size_t a, size_t b) {
        return utxo_pool[a].GetSelectionAmount() > utxo_pool[b].GetSelectionAmount();
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(larger_amount)> heap(larger_amount);

    CAmount selected{0};
    int weight{0};
    bool max_weight_exceeded{false};
    for (const size_t i : indexes) {
        const OutputGroup& group = utxo_pool[i];
        heap.push(i);
        selected += group.GetSelectionAmount();
        weight += group.m_weight;
        if (weight > max_selection_weight) {
            max_weight_exceeded = true;
            do {
                const OutputGroup& smallest = utxo_pool[heap.top()];
                selected -= smallest.GetSelectionAmount();
                weight -= smallest.m_weight;
                heap.pop();
            } while (!heap.empty() && weight > max_selection_weight);
        }
        if (selected >= goal) {
            while (!heap.empty()) {
                result.AddInput(utxo_pool[heap.top()]);
                heap.pop();
            }
            return result;
        }
    }
    return max_weight_exceeded ? ErrorMaxWeightExceeded() : util::Error{};
}

} // namespace wallet

/*
 * Verifies each present slot before it can enter a merged witness, and lets the first copy that
 * fills a position keep it. Both functions answer nullopt when a precondition fails. After that
 * they differ: the policy merge gives up at the first bad copy, while the single-key search passes
 * over stacks that do not verify.
 */
#include <rpc/mldsa_merge.h>

#include <cstddef>

std::optional<MlDsaWitnessStack> MergeMlDsaPolicyWitnesses(const MlDsaPolicyMatch& policy,
                                                           const std::vector<MlDsaWitnessStack>& stacks,
                                                           std::span<const unsigned char> msg)
{
    if (msg.size() != 32 || stacks.empty() || !policy.kind_object) return std::nullopt;
    if (policy.key_hashes.size() != policy.n || policy.k == 0 || policy.k > policy.n) return std::nullopt;
    const bool is87 = policy.kind == 2;
    if (!is87 && policy.kind != 1) return std::nullopt;

    std::vector<MlDsaWitnessSlot> merged(policy.n);
    size_t present{0};
    for (const MlDsaWitnessStack& stack : stacks) {
        MlDsaWitnessSlots parsed = is87 ? ParseMlDsa87WitnessSlots(stack) : ParseMlDsa44WitnessSlots(stack);
        if (!parsed.valid || parsed.slots.size() != policy.n) return std::nullopt;
        for (size_t i = 0; i < parsed.slots.size(); ++i) {
            MlDsaWitnessSlot& slot = parsed.slots[i];
            if (!slot.present) continue;
            // A slot holding any other key than the policy's at this position can never spend,
            // however well its signature verifies.
            if (slot.key_hash != policy.key_hashes[i]) return std::nullopt;
            if (!policy.kind_object->Verify(slot.pubkey, slot.signature, msg)) return std::nullopt;
            // The checks above run even once k slots are held, so a bad surplus signature still
            // refuses the merge. With k = 2, copy A holding slots 0 and 2 and copy B holding slot
            // 1, B's signature is verified and then left out.
            if (!merged[i].present && present < policy.k) {
                merged[i] = std::move(slot);
                ++present;
            }
        }
    }
    return MlDsaWitnessFromSlots(merged);
}

std::optional<size_t> FirstValidMlDsaKeyWitness(const MlDsaKeyMatch& key, const std::vector<MlDsaWitnessStack>& stacks,
                                                std::span<const unsigned char> msg)
{
    if (msg.size() != 32 || !key.kind_object) return std::nullopt;
    for (size_t i = 0; i < stacks.size(); ++i) {
        if (key.kind_object->VerifySingle(key.key_hash, stacks[i], msg)) return i;
    }
    return std::nullopt;
}

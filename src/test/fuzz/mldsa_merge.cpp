// Fuzz target for the ML-DSA witness merge of combinerawtransaction: the witnesses that several
// signed copies of one transaction carry for an input spending an ML-DSA output, merged against
// the spent output's script.
//
// The spent outputs are fixed (a 2-of-3 ML-DSA-44 policy, a 1-of-2 ML-DSA-87 policy and an
// ML-DSA-44 single key, all of fixed test keys), and so is the input's signature hash, so that
// each key's real signature is made once. The first input byte picks the output, whether the
// message is the real one, and whether the script is instead read from the input (the policy
// reader then meets any bytes). Then come up to four copies, each a count of items and, per
// item, a choice: empty, the real item of some key (its own position or another's), the real item
// with one byte changed or cut short, or bytes of the input.
//
// Whatever the merge gives back must spend the output once it holds k signatures: n items, at
// most k present, each verifying at its position; a single-key answer names a stack that verifies.
#include <test/fuzz/fuzz.h>

#include <rpc/mldsa_merge.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <test/util/script_spend.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace {

using script_test::Bytes;

/** One spent output with its keys (in script order) and their real items over the message. */
struct Output {
    CScript script;
    std::vector<Bytes> items;
};

struct Fixture {
    uint256 msg;
    std::array<Output, 3> outputs;
};

Output PolicyOutput(int kind, uint8_t k, std::vector<const script_test::MlDsaKey*> keys, const uint256& msg)
{
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return a->key_hash < b->key_hash; });
    std::vector<uint256> hashes;
    for (const auto* key : keys) hashes.push_back(key->key_hash);
    Output out{*MlDsaPolicyScript(k, hashes.data(), hashes.size(), 1, kind), {}};
    for (const auto* key : keys) {
        Bytes sig;
        Check(key->kind->Sign(key->secret, msg, sig));
        Bytes item = key->pubkey;
        item.insert(item.end(), sig.begin(), sig.end());
        out.items.push_back(std::move(item));
    }
    return out;
}

const Fixture& TheFixture()
{
    static const std::unique_ptr<Fixture> fixture = [] {
        FuzzInitRegtest();
        auto f = std::make_unique<Fixture>();
        // The message of the first spend; the merge sees only its 32 bytes.
        const script_test::Spend spend{CScript() << OP_1};
        f->msg = spend.UnifiedMessage();
        using script_test::TestMlDsaKey;
        f->outputs[0] = PolicyOutput(1, 2, {&TestMlDsaKey(1, 1), &TestMlDsaKey(1, 2), &TestMlDsaKey(1, 3)}, f->msg);
        f->outputs[1] = PolicyOutput(2, 1, {&TestMlDsaKey(2, 4), &TestMlDsaKey(2, 5)}, f->msg);
        // A single-key witness is [public key, signature]: the item cut in two.
        const script_test::MlDsaKey& single = TestMlDsaKey(1, 6);
        f->outputs[2] = PolicyOutput(1, 1, {&single}, f->msg);
        f->outputs[2].script = MlDsaKeyScript(single.key_hash, 1, 1);
        return f;
    }();
    return *fixture;
}

void InitMerge() { (void)TheFixture(); }

Bytes Item(FuzzInput& in, const Output& out, size_t position)
{
    const uint8_t choice = in.Byte();
    const size_t n = out.items.size();
    switch (choice % 6) {
    case 0: return {};
    case 1: return out.items[position % n];
    case 2: return out.items[(position + 1 + (choice >> 3)) % n];
    case 3: {
        Bytes item = out.items[position % n];
        item[in.U16() % item.size()] ^= static_cast<uint8_t>(1 + in.Byte() % 255);
        return item;
    }
    case 4: {
        Bytes item = out.items[position % n];
        item.resize(in.U16() % item.size());
        return item;
    }
    default: return in.Chunk();
    }
}

/** The single-key form of a stack: a whole item split into public key and signature. */
MlDsaWitnessStack SingleForm(const MlDsaWitnessStack& stack, size_t pubkey_size)
{
    if (stack.size() != 1 || stack[0].size() <= pubkey_size) return stack;
    return {Bytes(stack[0].begin(), stack[0].begin() + pubkey_size),
            Bytes(stack[0].begin() + pubkey_size, stack[0].end())};
}

} // namespace

FUZZ_TARGET_INIT(mldsa_merge, InitMerge)
{
    const Fixture& f = TheFixture();
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    const Output& out = f.outputs[(mode & 3) % 3];
    Bytes msg(f.msg.begin(), f.msg.end());
    if (mode & 4) msg = in.Chunk();
    CScript script = out.script;
    if (mode & 8) {
        const Bytes raw = in.Chunk();
        script = CScript(raw.begin(), raw.end());
    }

    std::vector<MlDsaWitnessStack> stacks(in.Byte() % 5);
    for (MlDsaWitnessStack& stack : stacks) {
        stack.resize(in.Byte() % (out.items.size() + 2));
        for (size_t i = 0; i < stack.size(); ++i) stack[i] = Item(in, out, i);
    }

    if (const auto policy = MatchMlDsaPolicyScript(script)) {
        const auto merged = MergeMlDsaPolicyWitnesses(*policy, stacks, msg);
        if (!merged) return;
        Check(policy->kind_object && merged->size() == policy->n);
        size_t present{0};
        for (size_t i = 0; i < merged->size(); ++i) {
            const Bytes& item = (*merged)[i];
            if (item.empty()) continue;
            ++present;
            const size_t key_size = policy->kind_object->PubKeySize();
            Check(item.size() == policy->kind_object->WitnessItemSize());
            const std::span<const unsigned char> whole{item};
            Check(policy->kind_object->VerifyKeyed(policy->key_hashes[i], whole.first(key_size),
                                                   whole.subspan(key_size), msg));
        }
        Check(present <= policy->k);
        if (present == policy->k) {
            Check(policy->kind_object->VerifyPolicy(policy->k, policy->key_hashes.data(), policy->n, *merged, msg));
        }
    } else if (const auto key = MatchMlDsaKeyScript(script)) {
        if (key->kind_object) {
            for (MlDsaWitnessStack& stack : stacks) stack = SingleForm(stack, key->kind_object->PubKeySize());
        }
        const auto chosen = FirstValidMlDsaKeyWitness(*key, stacks, msg);
        if (!chosen) return;
        Check(*chosen < stacks.size() && key->kind_object->VerifySingle(key->key_hash, stacks[*chosen], msg));
    }
}

// The pure rules of miniscript: the type of a node from its children's, the length of its
// script, the resource figures of thresh, and the reading of script bytes into elements.

#include <script/miniscript.h>

#include <script/scriptnum.h>
#include <util/check.h>

#include <algorithm>

namespace miniscript {
namespace internal {
namespace {
/** Length of the minimal push of a number 0 to 2^31 - 1. */
size_t NumPushLen(uint64_t v)
{
    if (v <= 16) return 1;
    if (v <= 0x7f) return 2;
    if (v <= 0x7fff) return 3;
    if (v <= 0x7fffff) return 4;
    return 5;
}

/** The four timelock properties. */
constexpr Type TIMELOCKS = Type::Make(REL_TIME | REL_HEIGHT | ABS_TIME | ABS_HEIGHT);

/** No satisfaction of the pair needs both forms of one kind of lock. */
bool NoMix(Type x, Type y)
{
    return !((x.Has(REL_TIME) && y.Has(REL_HEIGHT)) || (x.Has(REL_HEIGHT) && y.Has(REL_TIME)) ||
             (x.Has(ABS_TIME) && y.Has(ABS_HEIGHT)) || (x.Has(ABS_HEIGHT) && y.Has(ABS_TIME)));
}

Type If(bool cond, Type t) { return cond ? t : Type{}; }
} // namespace

Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    using F = Fragment;
    // Shape of the node.
    switch (fragment) {
    case F::SHA256: case F::HASH256: CHECK_NONFATAL(data_size == 32); break;
    case F::RIPEMD160: case F::HASH160: CHECK_NONFATAL(data_size == 20); break;
    default: CHECK_NONFATAL(data_size == 0); break;
    }
    switch (fragment) {
    case F::OLDER: case F::AFTER: CHECK_NONFATAL(k >= 1 && k < 0x80000000UL); break;
    case F::MULTI: case F::MULTI_A: CHECK_NONFATAL(k >= 1 && k <= n_keys); break;
    case F::THRESH: CHECK_NONFATAL(k >= 1 && k <= n_subs); break;
    default: CHECK_NONFATAL(k == 0); break;
    }
    switch (fragment) {
    case F::AND_V: case F::AND_B: case F::OR_B: case F::OR_C: case F::OR_D: case F::OR_I: CHECK_NONFATAL(n_subs == 2); break;
    case F::ANDOR: CHECK_NONFATAL(n_subs == 3); break;
    case F::WRAP_A: case F::WRAP_S: case F::WRAP_C: case F::WRAP_D: case F::WRAP_V: case F::WRAP_J: case F::WRAP_N:
        CHECK_NONFATAL(n_subs == 1);
        break;
    case F::THRESH: break;
    default: CHECK_NONFATAL(n_subs == 0); break;
    }
    switch (fragment) {
    case F::PK_K: case F::PK_H: CHECK_NONFATAL(n_keys == 1); break;
    case F::MULTI:
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG);
        CHECK_NONFATAL(!IsTapscript(ms_ctx));
        break;
    case F::MULTI_A:
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A);
        CHECK_NONFATAL(IsTapscript(ms_ctx));
        break;
    default: CHECK_NONFATAL(n_keys == 0); break;
    }

    const Type mix = Type::Make(NO_TIMELOCK_MIX);
    const Type xv = Type::Make(EXPENSIVE_VERIFY);
    const Type x_keep = x & (TIMELOCKS | mix);
    switch (fragment) {
    case F::ZERO: return "Bzudems"_mst | xv | mix;
    case F::ONE: return "Bzufm"_mst | xv | mix;
    case F::PK_K: return "Konudems"_mst | xv | mix;
    case F::PK_H: return "Knudems"_mst | xv | mix;
    case F::OLDER: return "Bzfm"_mst | xv | mix | Type::Make((k & 0x400000) ? REL_TIME : REL_HEIGHT);
    case F::AFTER: return "Bzfm"_mst | xv | mix | Type::Make(k >= 500000000 ? ABS_TIME : ABS_HEIGHT);
    case F::SHA256: case F::HASH256: case F::RIPEMD160: case F::HASH160: return "Bonudm"_mst | mix;
    case F::MULTI: return "Bnudems"_mst | mix;
    case F::MULTI_A: return "Budems"_mst | mix;
    case F::WRAP_A: return If(x << "B"_mst, "W"_mst) | (x & "udfems"_mst) | xv | x_keep;
    case F::WRAP_S: return If(x << "Bo"_mst, "W"_mst) | (x & ("udfems"_mst | xv)) | x_keep;
    case F::WRAP_C: return If(x << "K"_mst, "B"_mst) | (x & "ondfem"_mst) | "us"_mst | x_keep;
    case F::WRAP_D:
        return If(x << "Vz"_mst, "B"_mst) | If(x << "z"_mst, "o"_mst) | If(x << "f"_mst, "e"_mst) | (x & "ms"_mst) |
               "nd"_mst | xv | If(IsTapscript(ms_ctx), "u"_mst) | x_keep;
    case F::WRAP_V: return If(x << "B"_mst, "V"_mst) | (x & "zonms"_mst) | "f"_mst | xv | x_keep;
    case F::WRAP_J: return If(x << "Bn"_mst, "B"_mst) | If(x << "f"_mst, "e"_mst) | (x & "oums"_mst) | "nd"_mst | xv | x_keep;
    case F::WRAP_N: return (x & ("Bzondfems"_mst)) | "u"_mst | xv | x_keep;
    case F::AND_V:
        return If(x << "V"_mst, y & "BVK"_mst) | If((x << "n"_mst) || (x << "z"_mst && y << "n"_mst), "n"_mst) |
               If(((x | y) << "o"_mst) && ((x | y) << "z"_mst), "o"_mst) | (x & y & "dmz"_mst) | ((x | y) & "s"_mst) |
               If(y << "f"_mst || x << "s"_mst, "f"_mst) | (y & ("u"_mst | xv)) | ((x | y) & TIMELOCKS) |
               If(x << mix && y << mix && NoMix(x, y), mix);
    case F::AND_B:
        return If(x << "B"_mst && y << "W"_mst, "B"_mst) | If((x << "n"_mst) || (x << "z"_mst && y << "n"_mst), "n"_mst) |
               If(((x | y) << "o"_mst) && ((x | y) << "z"_mst), "o"_mst) | If((x & y) << "es"_mst, "e"_mst) |
               (x & y & "dzm"_mst) |
               If(((x & y) << "f"_mst) || (x << "sf"_mst) || (y << "sf"_mst), "f"_mst) | ((x | y) & "s"_mst) | "u"_mst |
               xv | ((x | y) & TIMELOCKS) | If(x << mix && y << mix && NoMix(x, y), mix);
    case F::OR_B:
        return If(x << "Bd"_mst && y << "Wd"_mst, "B"_mst) | If(((x | y) << "o"_mst) && ((x | y) << "z"_mst), "o"_mst) |
               If(((x & y) << "me"_mst) && ((x | y) << "s"_mst), "m"_mst) | (x & y & "zse"_mst) | "du"_mst | xv |
               ((x | y) & TIMELOCKS) | (x & y & mix);
    case F::OR_C:
        return If(y << "V"_mst && x << "Bdu"_mst, "V"_mst) | If(x << "o"_mst && y << "z"_mst, "o"_mst) |
               If((x & y) << "m"_mst && x << "e"_mst && ((x | y) << "s"_mst), "m"_mst) | (x & y & "zs"_mst) | "f"_mst | xv |
               ((x | y) & TIMELOCKS) | (x & y & mix);
    case F::OR_D:
        return If(y << "B"_mst && x << "Bdu"_mst, "B"_mst) | If(x << "o"_mst && y << "z"_mst, "o"_mst) |
               If((x & y) << "m"_mst && x << "e"_mst && ((x | y) << "s"_mst), "m"_mst) | (x & y & "zs"_mst) |
               (y & "ufde"_mst) | xv | ((x | y) & TIMELOCKS) | (x & y & mix);
    case F::OR_I:
        return (x & y & "VBKufs"_mst) | If((x & y) << "z"_mst, "o"_mst) |
               If(((x | y) << "e"_mst) && ((x | y) << "f"_mst), "e"_mst) |
               If((x & y) << "m"_mst && ((x | y) << "s"_mst), "m"_mst) | ((x | y) & "d"_mst) | xv | ((x | y) & TIMELOCKS) |
               (x & y & mix);
    case F::ANDOR: {
        const Type yz = y & z;
        const Type xyz_o = x | yz;
        return If(x << "Bdu"_mst, yz & "BKV"_mst) | (x & y & z & "z"_mst) | If(xyz_o << "o"_mst && xyz_o << "z"_mst, "o"_mst) |
               (yz & "u"_mst) | If(z << "f"_mst && (x << "s"_mst || y << "f"_mst), "f"_mst) |
               If(z << "e"_mst && (x << "s"_mst || y << "f"_mst), "e"_mst) | (z & "d"_mst) |
               If((x & y & z) << "m"_mst && x << "e"_mst && ((x | y | z) << "s"_mst), "m"_mst) |
               If(z << "s"_mst && (x << "s"_mst || y << "s"_mst), "s"_mst) | xv | ((x | y | z) & TIMELOCKS) |
               If(x << mix && y << mix && z << mix && NoMix(x, y), mix);
    }
    case F::THRESH: {
        size_t n_s = 0;
        uint64_t consumed = 0;
        bool all_e = true, all_m = true;
        Type acc = mix;
        for (size_t i = 0; i < sub_types.size(); ++i) {
            const Type t = sub_types[i];
            if (!(t << (i == 0 ? "Bdu"_mst : "Wdu"_mst))) return {};
            if (t << "s"_mst) ++n_s;
            consumed += (t << "z"_mst) ? 0 : (t << "o"_mst) ? 1 : 2;
            all_e = all_e && (t << "e"_mst);
            all_m = all_m && (t << "m"_mst);
            acc = ((acc | t) & TIMELOCKS) | If(acc << mix && t << mix && (k <= 1 || NoMix(acc, t)), mix);
        }
        const size_t n = sub_types.size();
        return "Bdu"_mst | If(consumed == 0, "z"_mst) | If(consumed == 1, "o"_mst) | If(all_e && n_s == n, "e"_mst) |
               If(all_e && all_m && n_s >= n - k, "m"_mst) | If(n_s >= n - k + 1, "s"_mst) | acc;
    }
    }
    Assert(false);
    return {};
}

Type SanitizeType(Type e)
{
    const int num_types = (e << "K"_mst) + (e << "V"_mst) + (e << "B"_mst) + (e << "W"_mst);
    if (num_types == 0) return {};
    CHECK_NONFATAL(num_types == 1);
    CHECK_NONFATAL(!(e << "z"_mst) || !(e << "o"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "z"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "W"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "d"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "u"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "u"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || (e << "d"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "e"_mst));
    CHECK_NONFATAL(!(e << "d"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || (e << "f"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "s"_mst));
    CHECK_NONFATAL(!(e << "z"_mst) || (e << "m"_mst));
    return e;
}

size_t ComputeScriptLen(Fragment fragment, Type x, size_t subsize, uint32_t k, size_t n_subs, size_t n_keys,
                        MiniscriptContext ms_ctx)
{
    using F = Fragment;
    switch (fragment) {
    case F::ZERO: case F::ONE: return 1;
    case F::PK_K: return IsTapscript(ms_ctx) ? 33 : 34;
    case F::PK_H: return 24;
    case F::OLDER: case F::AFTER: return NumPushLen(k) + 1;
    case F::SHA256: case F::HASH256: return 39;
    case F::RIPEMD160: case F::HASH160: return 27;
    case F::WRAP_A: return subsize + 2;
    case F::WRAP_S: case F::WRAP_C: case F::WRAP_N: return subsize + 1;
    case F::WRAP_D: return subsize + 3;
    case F::WRAP_V: return subsize + (x << Type::Make(EXPENSIVE_VERIFY) ? 1 : 0);
    case F::WRAP_J: return subsize + 4;
    case F::AND_V: return subsize;
    case F::AND_B: case F::OR_B: return subsize + 1;
    case F::OR_C: return subsize + 2;
    case F::OR_D: case F::OR_I: case F::ANDOR: return subsize + 3;
    case F::THRESH: return subsize + n_subs + NumPushLen(k);
    case F::MULTI: return NumPushLen(k) + NumPushLen(n_keys) + 34 * n_keys + 1;
    case F::MULTI_A: return 34 * n_keys + NumPushLen(k) + 1;
    }
    Assert(false);
    return 0;
}

std::pair<MiniscriptMaxInt, MiniscriptMaxInt> ThreshMaxInt(std::span<const std::pair<MiniscriptMaxInt, MiniscriptMaxInt>> subs,
                                                           uint32_t k)
{
    // Entry j of the table is the best sum over the choices with exactly j satisfied children:
    // start from every free child dissatisfied and take the j - forced largest gains.
    Assert(k < subs.size() + 1);
    int64_t base_k = 0, base_0 = 0;
    bool valid_0 = true;
    size_t forced_sat = 0;
    std::vector<int64_t> gains;
    gains.reserve(subs.size());
    for (const auto& [sat, nsat] : subs) {
        if (nsat.valid) base_0 += nsat.value; else valid_0 = false;
        if (sat.valid && nsat.valid) {
            base_k += nsat.value;
            gains.push_back(int64_t{sat.value} - int64_t{nsat.value});
        } else if (sat.valid) {
            base_k += sat.value;
            ++forced_sat;
        } else if (nsat.valid) {
            base_k += nsat.value;
        } else {
            return {MiniscriptMaxInt{}, MiniscriptMaxInt{}};
        }
    }
    MiniscriptMaxInt sat_k, nsat_0;
    if (valid_0) nsat_0 = MiniscriptMaxInt(static_cast<uint32_t>(base_0));
    if (k >= forced_sat && k - forced_sat <= gains.size()) {
        const size_t take = k - forced_sat;
        std::nth_element(gains.begin(), gains.begin() + take, gains.end(), std::greater<>{});
        for (size_t i = 0; i < take; ++i) base_k += gains[i];
        sat_k = MiniscriptMaxInt(static_cast<uint32_t>(base_k));
    }
    return {sat_k, nsat_0};
}

namespace {
/** Counts and sums of inserted gains by rank, to add up the m largest in logarithmic time. */
class TopSums
{
public:
    explicit TopSums(std::vector<int64_t> sorted_desc) : m_values(std::move(sorted_desc)), m_cnt(m_values.size() + 1), m_sum(m_values.size() + 1) {}
    void Insert(size_t rank)
    {
        for (size_t i = rank + 1; i < m_cnt.size(); i += i & (~i + 1)) {
            ++m_cnt[i];
            m_sum[i] += m_values[rank];
        }
    }
    /** Sum of the m largest inserted values (m no more than inserted). */
    int64_t Top(size_t m) const
    {
        size_t pos = 0;
        int64_t sum = 0;
        size_t step = 1;
        while (step * 2 < m_cnt.size()) step *= 2;
        for (; step > 0; step /= 2) {
            if (pos + step < m_cnt.size() && m_cnt[pos + step] <= m) {
                pos += step;
                m -= m_cnt[pos];
                sum += m_sum[pos];
            }
        }
        // Ranks are distinct per child, so the remainder is zero.
        return sum;
    }
    size_t PositiveCount() const { return m_positive; }
    void NotePositive() { ++m_positive; }

private:
    std::vector<int64_t> m_values;
    std::vector<size_t> m_cnt;
    std::vector<int64_t> m_sum;
    size_t m_positive{0};
};
} // namespace

std::pair<StackEffect, StackEffect> ThreshStack(std::span<const std::pair<StackEffect, StackEffect>> subs_in, uint32_t k)
{
    // Every child but the first is followed by OP_ADD. The table entry j is the union over the
    // choices with j satisfied children; a union keeps the largest net difference and the
    // largest excess separately. The net difference is a sum (the best is the j - forced largest
    // gains), and the excess of one choice is the largest, over the positions i, of child i's
    // excess plus the net differences of the children after it (position "before the first",
    // with excess 0, included). So for each i and each way child i runs, the best is attained
    // by the best suffix sum with the number of satisfactions clamped into what the prefix can
    // take, and the best suffix sum is concave in that number.
    const size_t n = subs_in.size();
    std::vector<std::pair<StackEffect, StackEffect>> subs(subs_in.begin(), subs_in.end());
    for (size_t i = 1; i < n; ++i) {
        subs[i].first = subs[i].first + StackEffect::TwoOperand();
        subs[i].second = subs[i].second + StackEffect::TwoOperand();
    }
    StackEffect nsat_0 = StackEffect::Empty();
    for (const auto& c : subs) nsat_0 = nsat_0 + c.second;

    // Prefix feasibility: forced satisfactions and possible satisfactions before each position.
    std::vector<size_t> pre_min(n + 1, 0), pre_max(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        const bool s = subs[i].first.valid, d = subs[i].second.valid;
        if (!s && !d) return {StackEffect{}, nsat_0};
        pre_min[i + 1] = pre_min[i] + (s && !d);
        pre_max[i + 1] = pre_max[i] + s;
    }
    if (k < pre_min[n] || k > pre_max[n]) return {StackEffect{}, nsat_0};

    std::vector<int64_t> gains;
    std::vector<size_t> gain_child;
    for (size_t i = 0; i < n; ++i) {
        if (subs[i].first.valid && subs[i].second.valid) {
            gains.push_back(int64_t{subs[i].first.net_diff} - subs[i].second.net_diff);
            gain_child.push_back(i);
        }
    }
    std::vector<size_t> order(gains.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return gains[a] > gains[b]; });
    std::vector<int64_t> sorted;
    std::vector<size_t> rank_of_child(n, SIZE_MAX);
    for (size_t r = 0; r < order.size(); ++r) {
        sorted.push_back(gains[order[r]]);
        rank_of_child[gain_child[order[r]]] = r;
    }
    TopSums top(sorted);

    // Walk from the end, keeping the suffix: base sum (nsat of free, the valid one of forced),
    // its forced satisfactions and its free children.
    int64_t suf_base = 0;
    size_t suf_forced = 0, suf_free = 0;
    int64_t best_excess = INT64_MIN;
    const auto best_suffix = [&](int64_t need_lo, int64_t need_hi) -> std::optional<int64_t> {
        // Satisfactions wanted in the suffix lie in [need_lo, need_hi]; free ones are m = s - forced.
        const int64_t lo = std::max<int64_t>(need_lo, suf_forced);
        const int64_t hi = std::min<int64_t>(need_hi, suf_forced + suf_free);
        if (lo > hi) return std::nullopt;
        int64_t m = std::clamp<int64_t>(top.PositiveCount(), lo - suf_forced, hi - suf_forced);
        return suf_base + top.Top(static_cast<size_t>(m));
    };
    for (size_t idx = n + 1; idx-- > 0;) {
        // Position idx: child idx - 1 is the one whose excess counts (idx 0: the empty start).
        if (idx == 0) {
            if (auto s = best_suffix(k, k)) best_excess = std::max(best_excess, *s);
            break;
        }
        const size_t i = idx - 1;
        for (int chosen = 0; chosen < 2; ++chosen) {
            const StackEffect& eff = chosen ? subs[i].first : subs[i].second;
            if (!eff.valid) continue;
            const int64_t rest = int64_t{k} - chosen;
            // The prefix takes p satisfactions in [pre_min[i], pre_max[i]].
            if (auto s = best_suffix(rest - int64_t(pre_max[i]), rest - int64_t(pre_min[i]))) {
                best_excess = std::max(best_excess, eff.exec_excess + *s);
            }
        }
        // Child i joins the suffix.
        const bool s = subs[i].first.valid, d = subs[i].second.valid;
        if (s && d) {
            suf_base += subs[i].second.net_diff;
            ++suf_free;
            top.Insert(rank_of_child[i]);
            if (sorted[rank_of_child[i]] > 0) top.NotePositive();
        } else if (s) {
            suf_base += subs[i].first.net_diff;
            ++suf_forced;
        } else {
            suf_base += subs[i].second.net_diff;
        }
    }
    // The net difference of the best choice with k satisfactions over all children.
    int64_t net = suf_base;
    {
        const size_t m = k - suf_forced;
        net += top.Top(std::min<size_t>(m, suf_free));
    }
    StackEffect sat_k;
    sat_k.valid = true;
    sat_k.net_diff = static_cast<int32_t>(net);
    sat_k.exec_excess = static_cast<int32_t>(std::max<int64_t>(best_excess, 0));
    return {sat_k, nsat_0};
}

int64_t ScanToChar(Span<const char> sp, char c)
{
    for (size_t i = 0; i < sp.size(); ++i) {
        if (sp[i] == c) return static_cast<int64_t>(i);
        if (sp[i] == ')') return -1;
    }
    return -1;
}

std::optional<DecomposedScript> MiniscriptDecomposeScript(const CScript& script)
{
    if (script.size() > ScriptElement::MAX_SCRIPT) return std::nullopt;
    // Counted first so that the elements of a script of millions of opcodes are written once,
    // into memory of the final size.
    size_t count = 0;
    for (CScript::const_iterator pc = script.begin(); pc != script.end();) {
        opcodetype opcode;
        if (!script.GetOp(pc, opcode)) return std::nullopt;
        const bool split = opcode == OP_CHECKSIGVERIFY || opcode == OP_CHECKMULTISIGVERIFY || opcode == OP_EQUALVERIFY ||
                           opcode == OP_NUMEQUALVERIFY;
        count += split ? 2 : 1;
    }
    std::vector<ScriptElement> out;
    out.reserve(count);
    const unsigned char* const base = script.data();
    const auto offset = [&](CScript::const_iterator it) { return static_cast<size_t>(&*it - base); };
    CScript::const_iterator it = script.begin();
    while (it != script.end()) {
        const size_t start = offset(it);
        opcodetype opcode;
        if (!script.GetOp(it, opcode)) return std::nullopt;
        const size_t stop = it == script.end() ? script.size() : offset(it);
        if (opcode == OP_CHECKSIGVERIFY) {
            out.emplace_back(OP_CHECKSIG, 0, 0);
            opcode = OP_VERIFY;
        } else if (opcode == OP_CHECKMULTISIGVERIFY) {
            out.emplace_back(OP_CHECKMULTISIG, 0, 0);
            opcode = OP_VERIFY;
        } else if (opcode == OP_EQUALVERIFY) {
            out.emplace_back(OP_EQUAL, 0, 0);
            opcode = OP_VERIFY;
        } else if (opcode == OP_NUMEQUALVERIFY) {
            out.emplace_back(OP_NUMEQUAL, 0, 0);
            opcode = OP_VERIFY;
        } else if (opcode <= OP_PUSHDATA4 && opcode != OP_0) {
            const size_t header = opcode < OP_PUSHDATA1 ? 1 : opcode == OP_PUSHDATA1 ? 2 : opcode == OP_PUSHDATA2 ? 3 : 5;
            const std::span<const unsigned char> data{base + start + header, stop - start - header};
            if (!CheckMinimalPush(data, opcode)) return std::nullopt;
            out.emplace_back(opcode, start + header, data.size());
            continue;
        } else if (it != script.end() && (opcode == OP_EQUAL || opcode == OP_NUMEQUAL || opcode == OP_CHECKSIG ||
                                           opcode == OP_CHECKMULTISIG) && *it == OP_VERIFY) {
            // Only the combined VERIFY form is a miniscript encoding.
            return std::nullopt;
        }
        out.emplace_back(opcode, 0, 0);
    }
    std::reverse(out.begin(), out.end());
    return DecomposedScript{std::move(out), base};
}

std::optional<int64_t> MiniscriptScriptNumber(const Opcode& in)
{
    if (in.first == OP_0) return 0;
    if (in.second.empty()) return std::nullopt;
    if (in.first <= OP_PUSHDATA4 && !CheckMinimalPush(in.second, in.first)) return std::nullopt;
    // At most 4 bytes and minimally encoded, as script numbers are read by the interpreter.
    if (in.second.size() > 4) return std::nullopt;
    try {
        return CScriptNum(std::vector<unsigned char>(in.second.begin(), in.second.end()), true).GetInt64();
    } catch (const scriptnum_error&) {
        return std::nullopt;
    }
}
} // namespace internal
} // namespace miniscript
